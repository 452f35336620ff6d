#pragma once

// The publish seam: the session and the services publish through it, and the broker link
// (th_mqtt) installs itself into it before the daemon's threads start. Tests install a
// capture instead. The seam keeps the libraries in one plain order: nothing below the
// link calls the link.

inline constexpr int kTopicResp = 0;  // "dt/app_to_ui/resp"
inline constexpr int kTopicCmd = 1;   // "dt/ui_to_app/cmd"

// Publishes text on the topic of the given slot; 1 when the link took the message, else 0.
using PublishHook = int (*)(int topic_index, const char* text);
// Waits until the link can publish, at most timeout_ms; true if it can.
using LinkReadyHook = bool (*)(int timeout_ms);

// Installs the link (either may be null). Safe from any thread; the daemon installs it
// before its threads start.
void set_publish_hook(PublishHook publish, LinkReadyHook wait_ready = nullptr);

// Publishes through the installed link. Without one it returns 0, as a link that is down.
int publish_data(int topic_index, const char* text);

// Waits for the installed link to be ready, at most timeout_ms. Without a wait installed
// it returns at once: true when a publish hook is installed, false when none is.
bool wait_publish_ready(int timeout_ms);

// Logs a caller's line about a publish the link refused. While publishes keep being
// refused (the broker down) these lines are logged once, then summarised at most every
// 10 s; the next publish that goes through ends it with one line (log_limit.h).
void log_publish_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
