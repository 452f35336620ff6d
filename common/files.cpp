/*
 * Replaces a file through a temporary beside it, reads a file within a size bound, and removes
 * temporaries that an interrupted replacement left. The steps set errno and step_error turns it
 * into text at once, before another call can change it; note then collects several failures in one
 * error. Replacement and cleanup share kTempInfix and kMkstempChars, so the names one creates are
 * the names the other recognises.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr std::size_t kReadChunk = 4096;
// The template needs this many trailing X for mkostemp, and is_temporary_name expects as many
// characters after the prefix.
constexpr std::size_t kMkstempChars = 6;

// "step path: system error text", from errno.
std::string step_error(const char* step, const std::string& path) {
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

// Keeps the first failure and appends any later one.
void note(std::string& error, const std::string& what) {
    // A failed write followed by a failed unlink reads "write <tmp>: ...; also unlink <tmp>: ...",
    // so the cause stays in front.
    error += error.empty() ? what : "; also " + what;
}

// Directory part of path: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of text; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take fewer bytes than offered. If 4 of 10 go out, the next round offers the
        // 6 from offset 4.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;  // no progress on a regular file: treat it as an I/O error
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes the directory entry of a rename to disk.
bool sync_directory(const std::string& dir, std::string& error) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        note(error, step_error("open directory", dir));
        return false;
    }
    bool ok = true;
    if (fsync(fd) != 0) {
        note(error, step_error("fsync directory", dir));
        ok = false;
    }
    // Closed also after a failed fsync, so the descriptor does not leak.
    if (close(fd) != 0) {
        note(error, step_error("close directory", dir));
        ok = false;
    }
    return ok;
}

ReadResult read_open_file(int fd, const std::string& path, std::size_t max_size, std::string& text,
                          std::string& error) {
    struct stat st {};
    // The open descriptor is examined, not the path, so the checks hold for the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        error = step_error("fstat", path);
        return ReadResult::kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return ReadResult::kUnreadable;
    }
    const auto too_large = [&] {
        error = path + " holds more than " + std::to_string(max_size) + " bytes";
        return ReadResult::kTooLarge;
    };
    if (static_cast<unsigned long long>(st.st_size) > max_size) {
        return too_large();
    }
    // Covers both reserve and append, as the file may outgrow the reserved size.
    try {
        text.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[kReadChunk];
        for (;;) {
            // text never exceeds max_size, so the subtraction below cannot wrap. With a bound of
            // 256 and 200 bytes held, a read of 56 is appended and one of 57 is refused.
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = step_error("read", path);
                return ReadResult::kUnreadable;
            }
            if (n == 0) {
                return ReadResult::kOk;
            }
            // The file may have grown since fstat: the bound holds for what is read.
            if (static_cast<std::size_t>(n) > max_size - text.size()) {
                return too_large();
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        error = "no memory for the text of " + path;
        return ReadResult::kNoMemory;
    }
}

// For the target config.json the prefix "config.json.tmp-" has 16 characters, so a match has
// exactly 22, the last six letters or digits. Other files that merely start alike are left.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kMkstempChars || name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool replace_file_atomically(const std::string& path, std::string_view text, std::string& error,
                             mode_t mode) {
    error.clear();
    // The temporary lies in the target's directory because rename cannot move a file between file
    // systems. The string is not const, as mkostemp writes the chosen characters over the X.
    std::string tmp = path + std::string(kTempInfix) + std::string(kMkstempChars, 'X');
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = step_error("mkstemp", tmp);
        return false;
    }
    // The mode is set first so that the flush below puts it on disk with the text.
    bool ok = true;
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask
    // being applied.
    if (fchmod(fd, mode) != 0) {
        note(error, step_error("fchmod", tmp));
        ok = false;
    }
    if (ok && !write_all(fd, text)) {
        note(error, step_error("write", tmp));
        ok = false;
    }
    // Must precede the rename: otherwise a power cut could leave the new name on a file whose
    // content never reached the disk.
    if (ok && fsync(fd) != 0) {
        note(error, step_error("fsync", tmp));
        ok = false;
    }
    // Runs even when an earlier step failed, to release the descriptor. Its own failure also stops
    // the rename, since some file systems report a delayed write error here.
    if (close(fd) != 0) {
        note(error, step_error("close", tmp));
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        note(error, step_error(("rename " + tmp + " to").c_str(), path));
        ok = false;
    }
    if (!ok) {
        if (unlink(tmp.c_str()) != 0) {
            note(error, step_error("unlink", tmp));
        }
        return false;
    }
    // The rename has happened by now, so a failure here leaves no temporary to unlink.
    return sync_directory(directory_of(path), error);
}

ReadResult read_file_bounded(const std::string& path, std::size_t max_size, std::string& text,
                             std::string& error, Links links) {
    text.clear();
    error.clear();
    // O_NONBLOCK: an open of a FIFO without a writer returns at once (fstat below then
    // refuses it); on a regular file it changes nothing.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        // Taken from errno before the error text is built, as building it may change errno.
        const bool missing = errno == ENOENT;
        if (errno == ELOOP && links == Links::kRefuse) {
            error = "open " + path + ": is a symbolic link, which is not read";
        } else {
            error = step_error("open", path);
        }
        return missing ? ReadResult::kMissing : ReadResult::kUnreadable;
    }
    ReadResult result = read_open_file(fd, path, max_size, text, error);
    // A failed close turns a good read into kUnreadable, but an earlier failure keeps its own
    // result and its text in front.
    if (close(fd) != 0) {
        note(error, step_error("close", path));
        if (result == ReadResult::kOk) {
            result = ReadResult::kUnreadable;
        }
    }
    // A read that fails midway has already appended chunks; they are dropped so that no caller
    // sees part of a file.
    if (result != ReadResult::kOk) {
        text.clear();
    }
    return result;
}

int remove_stale_temporaries(const std::string& target, int min_age_s, std::string& error) {
    error.clear();
    const std::string dir = directory_of(target);
    const std::string prefix = name_of(target) + std::string(kTempInfix);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        error = step_error("opendir", dir);
        return -1;
    }
    const time_t now = std::time(nullptr);
    int removed = 0;
    bool failed = false;
    dirent* entry = nullptr;
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Zeroing errno before each call, also after a continue, lets the check behind the loop tell
    // them apart.
    for (errno = 0; (entry = readdir(d)) != nullptr; errno = 0) {
        const std::string name = entry->d_name;
        if (!is_temporary_name(name, prefix)) {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st {};
        // Works relative to the open directory, and a symbolic link is examined itself rather than
        // its target, so the regular file test below skips it.
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {  // gone meanwhile: nothing to do
                note(error, step_error("stat", path));
                failed = true;
            }
            continue;
        }
        // With min_age_s 60, a file changed 59 seconds ago stays and one of 60 seconds goes. A
        // change time in the future gives a negative age and stays too; a min_age_s of 0 or less
        // turns the age test off.
        if (!S_ISREG(st.st_mode) || (min_age_s > 0 && now - st.st_mtime < min_age_s)) {
            continue;
        }
        if (unlinkat(dirfd(d), name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            note(error, step_error("unlink", path));
            failed = true;
        }
    }
    // Must be tested before closedir, which may set errno itself.
    if (errno != 0) {
        note(error, step_error("readdir", dir));
        failed = true;
    }
    if (closedir(d) != 0) {
        note(error, step_error("closedir", dir));
        failed = true;
    }
    return failed ? -1 : removed;
}
