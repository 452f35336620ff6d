#pragma once

// Whole-file helpers shared by the daemon and the front end: replace a file atomically,
// read a file whole within a size bound, and remove what a crashed replacement left.
// Nothing here logs: a failure is described in error (the step, the path and the system's
// error text) and the caller logs it with its own prefix.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// The temporary file of a replacement is named <target> + kTempInfix + six characters
// chosen by mkstemp, in the target's directory.
inline constexpr std::string_view kTempInfix = ".tmp-";

// Replaces the file at path with text so that a reader sees either the old or the new
// content whole, also after a power cut: a temporary file in the same directory gets the
// mode and the whole text, is flushed to disk, closed and renamed over path; then the
// directory is flushed so that the rename itself is on disk. Returns false when a step
// failed; the temporary file is then removed and the old file is untouched (unless only
// the final flush of the directory failed: the new content is then in place but may not
// survive a power cut).
bool replace_file_atomically(const std::string& path, std::string_view text, std::string& error,
                             mode_t mode = 0644);

enum class ReadResult {
    kOk,
    kMissing,     // no file at path
    kUnreadable,  // cannot be opened (other than missing), is no regular file, or read failed
    kTooLarge,    // holds more than the bound
    kNoMemory,    // the text cannot be allocated
};

enum class Links {
    kFollow,  // a symbolic link at path is read through
    kRefuse,  // a symbolic link at path is kUnreadable
};

// Reads the whole file at path into text when it holds at most max_size bytes. The file
// is opened without blocking, so that a FIFO or a device put in its place is refused at
// once (kUnreadable) instead of holding the reader until someone writes to it. On any
// result but kOk, text is empty and error says what failed.
ReadResult read_file_bounded(const std::string& path, std::size_t max_size, std::string& text,
                             std::string& error, Links links = Links::kFollow);

// Removes the temporary files that an interrupted replacement of target left in its
// directory (regular files named as above); any other file stays. A temporary whose last
// change is less than min_age_s seconds old is kept, as another process may be writing it.
// Returns the number removed, or -1 when the directory cannot be read or a file cannot be
// removed (error says which; the others are still removed).
int remove_stale_temporaries(const std::string& target, int min_age_s, std::string& error);

// Minimum age of a leftover temporary of a file that both programs replace (config.json:
// the front end saves it, the daemon restores the factory copy over it). A younger one may
// be the other program's write in progress; a whole write takes milliseconds.
inline constexpr int kSharedTempMinAgeS = 60;
