#pragma once

// Broker link of the daemon: connection state machine, message intake and publishing.

#include <cstddef>

inline constexpr int kTopicResp = 0;  // "dt/app_to_ui/resp"
inline constexpr int kTopicCmd = 1;   // "dt/ui_to_app/cmd"

// Thread body of the MQTT thread; never returns.
void* proto_intrnl_mqtt_main(void* arg);

// Publishes text on the topic of the given slot. Returns 1 when the library took the
// message, 0 otherwise (no link, bad index, no text, refused).
int MQTT_Publish_Data(int topic_index, const char* text);

// Waits until the link is connected and subscribed, at most timeout_ms. True if it is.
bool mqtt_wait_connected(int timeout_ms);

// Routes one received text by its "TYP" member.
void handle_incoming_packet(const char* text);
