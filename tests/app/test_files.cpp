// The file helpers (replace atomically, read bounded, leftover temporaries) and the
// ECU information file written through them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "app/base/globals.h"
#include "app/services/supported_pid.h"
#include "app/services/vehicle_info.h"
#include "common/files.h"
#include "fifo_guard.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;

// Tests the file helpers on real files, then the ECU information file that is saved through them.
// The fixture gives the tests a temporary directory, and many of them end by comparing the full
// set of names in it, so a forgotten temporary fails the test just as a lost file does. Inode
// numbers and time stamps tell a replaced file from an untouched one. The derived fixture adds the
// global vehicle state that the saved text is built from and captures the log on standard output,
// because the return code alone does not tell a rewrite from a skipped one.
class FilesTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::set<std::string> names() const { return dir_.entries(); }
    // Follows a symbolic link to its target. If stat fails, the test is marked as failed but goes
    // on with a zeroed struct.
    static struct stat stat_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st;
    }
    // Sets the last change of p seconds_ago into the past.
    static void age(const std::string& p, int seconds_ago) {
        // The first entry is the access time, the second the modification time; both get the same
        // value.
        const timespec times[2] = {{std::time(nullptr) - seconds_ago, 0},
                                   {std::time(nullptr) - seconds_ago, 0}};
        // A failed ASSERT returns from this helper only, so the calling test still runs on.
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }

    TempDir dir_{"station-files"};
};

TEST_F(FilesTest, ReplaceWritesWholeTextWithModeAndLeavesOnlyTheTarget) {
    const std::string target = path("config.json");
    const mode_t old_umask = umask(077);  // the mode is set explicitly, whatever the umask
    std::string error;
    ASSERT_TRUE(replace_file_atomically(target, "first", error)) << error;
    umask(old_umask);
    EXPECT_EQ(read_file(target), "first");
    // No mode was passed, so 0644 is the default. Had it been left to the umask of 077, 0644 would
    // have come out as 0600.
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0644u);

    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number; writing in place would keep the number.
    const ino_t first_inode = stat_of(target).st_ino;
    const std::string big(100000, 'x');  // more than one write of a pipe or a chunk
    ASSERT_TRUE(replace_file_atomically(target, big, error, 0600)) << error;
    EXPECT_EQ(read_file(target), big);
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);
    EXPECT_NE(stat_of(target).st_ino, first_inode) << "not replaced by a new file";
    // Empty text is valid content: the target becomes a file of zero bytes and is not removed.
    ASSERT_TRUE(replace_file_atomically(target, "", error)) << error;
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names(), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, FailedReplaceKeepsTheOldFileAndRemovesItsTemporary) {
    const std::string target = path("ecu_info.json");
    write_file(target, "old");
    std::string error;

    // A directory that does not exist: nothing can be created.
    const std::string nowhere = path("missing/ecu_info.json");
    EXPECT_FALSE(replace_file_atomically(nowhere, "new", error));
    // The error names the temporary as the target's path plus ".tmp-", so it lies in the target's
    // own directory. rename needs both names on one file system.
    EXPECT_NE(error.find("mkstemp " + nowhere + ".tmp-"), std::string::npos) << error;

    // A directory in the target's place: the rename fails, the temporary goes.
    fs::create_directory(path("adir"));
    // By the time the rename fails, the temporary has been written in full, so the list of names
    // below shows whether it was cleaned up.
    EXPECT_FALSE(replace_file_atomically(path("adir"), "new", error));
    EXPECT_NE(error.find("rename "), std::string::npos) << error;
    EXPECT_EQ(names(), (std::set<std::string>{"adir", "ecu_info.json"}));

    // A write that fails half-way (file size limit, which also holds for root).
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // write fail with an error instead, so this has to come before the limit is lowered.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit changes, so it can be raised again without privileges. Of the 64 bytes
    // at most 16 fit, which leaves the temporary partly written when the error comes.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = replace_file_atomically(target, std::string(64, 'n'), error);
    // The limit holds for the whole process, including test output sent to a file, so it is lifted
    // before any result is checked, and the signal handler comes back after it.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("write " + target + ".tmp-"), std::string::npos) << error;
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"adir", "ecu_info.json"}));

    // A directory without write permission (root writes anyway, so only as another user).
    if (geteuid() != 0) {
        // Without write permission on the directory no entry can be created, though existing ones
        // can still be listed and reached. The old file stays writable itself, so its unchanged
        // text shows that the helper does not fall back to writing in place.
        fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(replace_file_atomically(target, "new", error));
        fs::permissions(dir_.path(), fs::perms::owner_all);
        EXPECT_NE(error.find("mkstemp"), std::string::npos) << error;
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(names(), (std::set<std::string>{"adir", "ecu_info.json"}));
    }
}

TEST_F(FilesTest, ReadIsBoundedAndTellsMissingFromUnreadable) {
    write_file(path("ten"), "0123456789");
    write_file(path("eleven"), "0123456789A");
    write_file(path("empty"), "");
    // The explicit length keeps the NUL and the byte after it; the read must return all three
    // bytes.
    write_file(path("nul"), std::string("a\0b", 3));
    fs::create_directory(path("folder"));
    struct Case {
        const char* name;
        ReadResult result;
        std::string text;
    };
    const Case cases[] = {
        {"ten", ReadResult::kOk, "0123456789"},  // exactly the bound
        {"eleven", ReadResult::kTooLarge, ""},   // one byte over it
        {"empty", ReadResult::kOk, ""},         {"nul", ReadResult::kOk, std::string("a\0b", 3)},
        {"none", ReadResult::kMissing, ""},     {"folder", ReadResult::kUnreadable, ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so each failing case also proves that the text is emptied. For
        // "eleven" this means that not even the first ten bytes are handed out.
        std::string text = "stale";
        std::string error;
        EXPECT_EQ(read_file_bounded(path(c.name), 10, text, error), c.result) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(error.empty(), c.result == ReadResult::kOk) << c.name << ": " << error;
        if (c.result != ReadResult::kOk) {
            EXPECT_NE(error.find(path(c.name)), std::string::npos) << error;
        }
    }
    if (geteuid() != 0) {  // root reads a file without read permission
        // The file can still be found but not opened, which must count as unreadable and not as
        // missing.
        fs::permissions(path("ten"), fs::perms::none);
        std::string text;
        std::string error;
        EXPECT_EQ(read_file_bounded(path("ten"), 10, text, error), ReadResult::kUnreadable);
    }
}

TEST_F(FilesTest, ReadRefusesAFifoAtOnceAndALinkWhenAsked) {
    // Nobody writes to the FIFO: a blocking open would wait until the guard's deadline.
    FifoGuard fifo(path("fifo"), std::chrono::seconds(10));
    ASSERT_EQ(fifo.error(), "");
    std::string text;
    std::string error;
    // Not blocking is not enough: a non-blocking read from a FIFO without a writer returns zero
    // bytes, which would pass for an empty file. The result must therefore come from the file's
    // type.
    EXPECT_EQ(read_file_bounded(path("fifo"), 10, text, error), ReadResult::kUnreadable);
    EXPECT_FALSE(fifo.finish()) << "the read waited for a writer";
    EXPECT_EQ(error, path("fifo") + " is not a regular file");

    write_file(path("ten"), "0123456789");
    fs::create_symlink(path("ten"), path("link"));
    EXPECT_EQ(read_file_bounded(path("link"), 10, text, error), ReadResult::kOk) << error;
    EXPECT_EQ(text, "0123456789");
    // The text still holds the ten digits of the read before, so the empty text expected next
    // shows that a refusal clears it too.
    EXPECT_EQ(read_file_bounded(path("link"), 10, text, error, Links::kRefuse),
              ReadResult::kUnreadable);
    EXPECT_EQ(text, "");
    EXPECT_EQ(error, "open " + path("link") + ": is a symbolic link, which is not read");
    // Refusing links changes nothing for other names: a regular file is still read, and an absent
    // one is still reported as missing.
    EXPECT_EQ(read_file_bounded(path("ten"), 10, text, error, Links::kRefuse), ReadResult::kOk);
    EXPECT_EQ(read_file_bounded(path("none"), 10, text, error, Links::kRefuse),
              ReadResult::kMissing);
}

TEST_F(FilesTest, LeftoverTemporariesOfTheTargetAreRemovedAndNothingElse) {
    const std::string target = path("ecu_info.json");
    write_file(target, "keep");
    for (const char* name : {"ecu_info.json.tmp-a1B2c3", "ecu_info.json.tmp-ZZZZZZ"}) {
        write_file(path(name), "{\"half");
    }
    // Serves both as the list of entries to create and as the exact set expected to survive. The
    // names ending in dir123 and lnk123 do fit the pattern of six letters or digits, so only their
    // file type keeps them from being removed.
    const std::set<std::string> others = {
        "ecu_info.json",
        "ecu_info.json.tmp-abc",      // not six characters
        "ecu_info.json.tmp-abc1234",  // seven
        "ecu_info.json.tmp-ab.123",   // not what mkstemp makes
        "ecu_info.json.bak",
        "config.json.tmp-a1B2c3",  // another target's
        "xecu_info.json.tmp-a1B2c3",
        "ecu_info.json.tmp-dir123",  // a directory
        "ecu_info.json.tmp-lnk123",  // a symbolic link
    };
    // The target is skipped here because it already exists, and writing "x" would destroy the
    // "keep" that is checked later.
    for (const std::string& name : others) {
        if (name == "ecu_info.json.tmp-dir123") {
            fs::create_directory(path(name));
        } else if (name == "ecu_info.json.tmp-lnk123") {
            fs::create_symlink(target, path(name));
        } else if (name != "ecu_info.json") {
            write_file(path(name), "x");
        }
    }
    std::string error;
    // A minimum age of 0 makes files written a moment ago count as stale. The result is the number
    // removed, here the two created first.
    EXPECT_EQ(remove_stale_temporaries(target, 0, error), 2) << error;
    EXPECT_EQ(names(), others);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(remove_stale_temporaries(target, 0, error), 0) << error;

    // With a minimum age a fresh temporary (another writer's, in progress) stays.
    const std::string fresh = path("config.json.tmp-q1w2e3");
    write_file(fresh, "in progress");
    // Two temporaries match this target, the fresh one and the one left from the list above. Both
    // are only moments old, so a limit of 60 seconds spares them.
    EXPECT_EQ(remove_stale_temporaries(path("config.json"), 60, error), 0) << error;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(path("config.json.tmp-a1B2c3")));
    age(fresh, 120);
    // One second past the limit of 60 is enough, so both files go and the count is 2.
    age(path("config.json.tmp-a1B2c3"), 61);
    EXPECT_EQ(remove_stale_temporaries(path("config.json"), 60, error), 2) << error;
    EXPECT_FALSE(fs::exists(fresh));

    // A directory that cannot be opened gives -1, which keeps it apart from 0, nothing to remove.
    EXPECT_EQ(remove_stale_temporaries(path("missing/ecu_info.json"), 0, error), -1);
    EXPECT_NE(error.find("opendir " + path("missing")), std::string::npos) << error;
}

// The ECU information file as save_ecu_info_json writes it.
class EcuInfoFile : public FilesTest {
protected:
    // The globals outlive a test, so each one starts from the same values. Otherwise the PID
    // switched on in one test would change the text saved in the next.
    void SetUp() override {
        FilesTest::SetUp();
        g_vehicle_info_count = 0;
        g_can_protocol.fill('\0');
        g_can_bitrate = 500000;
        g_pid_availability.fill(0);
    }
    void TearDown() override {
        g_can_bitrate = 0;
        FilesTest::TearDown();
    }
    // Returns the save's own result, 1 or 0, and replaces the log with the output of this one
    // call. That is why a search for "saved to" cannot hit a line from an earlier save.
    static int save(const std::string& p, std::string* log = nullptr) {
        ::testing::internal::CaptureStdout();
        const int result = save_ecu_info_json_at(p.c_str());
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (log != nullptr) {
            *log = out;
        }
        return result;
    }
};

TEST_F(EcuInfoFile, SameContentIsNotRewrittenOtherContentIs) {
    const std::string target = path("ecu_info.json");
    std::string log;
    ASSERT_EQ(save(target, &log), 1);
    EXPECT_NE(log.find("OBD2_INFO : ECU info saved to " + target + "\n"), std::string::npos);
    const std::string first = read_file(target);
    // An old time stamp, so that any rewrite shows in it.
    age(target, 3600);
    // Taken after the file was aged, so it holds the old time stamp that the comparisons below
    // rely on.
    const struct stat before = stat_of(target);

    // An unchanged file still counts as success and gives 1; only the log and the file itself show
    // that nothing was written.
    ASSERT_EQ(save(target, &log), 1);
    EXPECT_NE(log.find("OBD2_INFO : ECU info unchanged, " + target + " not rewritten\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("saved to"), std::string::npos) << log;
    const struct stat same = stat_of(target);
    EXPECT_EQ(same.st_ino, before.st_ino);
    EXPECT_EQ(same.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(read_file(target), first);

    g_pid_availability[12] = 1;  // one more PID available: other content
    ASSERT_EQ(save(target, &log), 1);
    EXPECT_NE(log.find("OBD2_INFO : ECU info saved to " + target + "\n"), std::string::npos);
    const struct stat changed = stat_of(target);
    EXPECT_NE(changed.st_ino, before.st_ino);
    // Whole seconds are enough here: a rewrite stamps the current time, about 3600 seconds after
    // the aged one.
    EXPECT_NE(changed.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_NE(read_file(target), first);
    EXPECT_EQ(names(), std::set<std::string>{"ecu_info.json"});

    // A file whose text differs only by what a reader ignores is still rewritten whole.
    write_file(target, read_file(target) + "\n");
    ASSERT_EQ(save(target, &log), 1);
    EXPECT_NE(log.find("saved to"), std::string::npos) << log;
}

TEST_F(EcuInfoFile, UnwritableFileGivesZeroAndTheResetReportsIt) {
    const std::string nowhere = path("missing/ecu_info.json");
    std::string log;
    // The failure is logged twice, once as a general line with the path and once with the helper's
    // own error, which names the step that failed.
    EXPECT_EQ(save(nowhere, &log), 0);
    EXPECT_NE(log.find("OBD2_ERROR : Failed to open file: " + nowhere + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("OBD2_ERROR : mkstemp " + nowhere), std::string::npos) << log;

    // The reset hands the result on and logs its own line.
    ::testing::internal::CaptureStdout();
    // Captured by hand, because the save helper of the fixture wraps only the save and not the
    // reset that calls it.
    EXPECT_EQ(reset_supported_pid_at(nowhere.c_str()), 0);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("OBD2_ERROR : Error while creating ecu information packet."),
              std::string::npos)
        << log;

    // An existing file that cannot be replaced keeps its content.
    if (geteuid() != 0) {
        const std::string target = path("ecu_info.json");
        // This text differs from what would be saved, so the save cannot stop at "unchanged" and
        // has to attempt the replacement.
        write_file(target, "previous");
        fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(save(target), 0);
        fs::permissions(dir_.path(), fs::perms::owner_all);
        EXPECT_EQ(read_file(target), "previous");
        EXPECT_EQ(names(), std::set<std::string>{"ecu_info.json"});
    }
}

}  // namespace
