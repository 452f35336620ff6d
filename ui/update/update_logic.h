#pragma once

// The update service as values, without widgets: its status codes and commands, the
// comparison of the installed and the offered version, the texts of the offer, and what a
// download reply asks for. The update client acts on these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

// Status codes of the update service's replies.
inline constexpr int ECODE_SUCCESS = 200;
inline constexpr int ECODE_FAIL = 201;
inline constexpr int ECODE_INVALID_TIME = 100;
inline constexpr int ECODE_FAIL_TO_PARSE = 301;
inline constexpr int ECODE_TIME_SET_FAIL = 302;
inline constexpr int ECODE_DOWNLOAD_FAIL = 303;
inline constexpr int ECODE_CHECK_INTERNET_CON = 304;
inline constexpr int ECODE_CONTACT_MANUFAC = 305;
inline constexpr int ECODE_FILE_NOT_FOUND = 401;

// Commands to the update service ("CMD" and "MSG" of {"TYP": 4, ...}); the replies
// carry the same number in "cmd".
struct OtaCommand {
    int cmd;
    const char* msg;
};
inline constexpr OtaCommand kOtaCheck{1, "CHKVER"};
inline constexpr OtaCommand kOtaDownload{2, "STRTDOWNLD"};
inline constexpr OtaCommand kOtaInstall{3, "INSTALL"};
inline constexpr OtaCommand kOtaDiscard{4, "DELINSTALL"};
ojson ota_command_message(const OtaCommand& command);

// What the offer's "Current Version : " line shows when no installed version is known.
inline constexpr char kUnknownVersion[] = "unknown";

// One number of a dotted version: its sign and its decimal digits without leading
// zeros (empty for zero), so that numbers of any length compare exactly.
struct VersionPart {
    bool negative = false;
    std::string digits;
    bool operator==(const VersionPart&) const = default;
};
// Splits at "." and reads every part as a decimal integer; blanks around a part, a
// sign and leading zeros are accepted. Nothing, with the reason in *error, when a part
// is not such a number.
std::optional<std::vector<VersionPart>> parse_version(std::string_view text,
                                                      std::string* error = nullptr);
// -1, 0 or 1: the first differing part decides; a list that begins the other is the
// smaller one.
int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b);

enum class VersionVerdict {
    Unreachable,  // neither version known
    Latest,       // nothing offered
    UpToDate,     // same version (also when a version cannot be read)
    Upgrade,
    Downgrade,
};
struct VersionDecision {
    VersionVerdict verdict;
    std::string parse_error;  // set when a version could not be read (both taken as 0.0.0)
};
VersionDecision decide_versions(const std::optional<std::string>& installed,
                                const std::optional<std::string>& offered);

// "cur_ver" / "new_ver" of a check reply: a text, or nothing when absent, null or empty.
// A number is taken as its JSON text; any other type counts as absent.
std::optional<std::string> version_field(const ojson& reply, const char* key);

// The "What's New:" part of the offer from "chang" (null when absent): an array gives one
// line "  <n>. <entry>" per entry, any other non-empty value its text.
std::string whats_new_text(const ojson& chang);

// The question of the "Update Available" box; action is "upgrade" or "downgrade".
std::string offer_text(const std::optional<std::string>& installed, const std::string& offered,
                       const std::string& whats_new, const std::string& action);

// Downloaded share in whole percent, halves to the even neighbour; nothing when total is
// 0 or the share is not a finite number in int range.
std::optional<int> download_percent(double done, double total);

// Largest amount a download reply may carry: 2^53, past which doubles no longer hold every
// whole number, so "dw_per equals total_dw" would say nothing.
inline constexpr double kMaxDownloadAmount = 9007199254740992.0;

// What a download reply (cmd 2) asks for.
struct DownloadStep {
    enum class Kind {
        Complete,     // status 200 and dw_per equal to total_dw (or neither present)
        Progress,     // status 200 and 0 <= dw_per < total_dw
        Failed,       // any other status
        Invalid,      // status 200 with amounts that are no download's (why says how)
        Unsolicited,  // no download of ours is under way (DownloadWatch only)
        Backwards,    // the bar would move back (DownloadWatch only)
    };
    Kind kind;
    int percent = 0;  // Progress, Backwards
    std::string why;  // Invalid
};
// A reply by itself: Complete, Progress, Failed or Invalid. The amounts must be finite
// JSON numbers with 0 <= dw_per <= total_dw, 0 < total_dw <= kMaxDownloadAmount; a reply
// with neither amount present counts as complete.
DownloadStep classify_download(const ojson& reply);

// The station's own download as its replies see it: under way from the download command
// until a reply completes or fails it, or the operator cancels it. Replies outside it are
// Unsolicited; progress below the last accepted share is Backwards, so the bar never moves
// back.
class DownloadWatch {
public:
    void start();  // download command sent: under way, at 0 %
    void end();    // cancelled by the operator
    bool under_way() const { return under_way_; }
    int percent() const { return percent_; }
    // Classifies reply and moves the watch: Complete and Failed end the download, Progress
    // raises the share.
    DownloadStep take(const ojson& reply);

private:
    bool under_way_ = false;
    int percent_ = 0;
};

// A member that is a JSON number equal to value (booleans are not numbers here).
bool field_is(const ojson& reply, const char* key, long long value);
