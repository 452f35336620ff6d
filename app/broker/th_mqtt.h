#pragma once

// Broker link of the daemon: connection state machine, message routing into command
// intake, and publishing. The link fills in the publish seam (publish.h).

#include <cstddef>

#include "app/base/publish.h"

// Thread body of the MQTT thread; never returns.
void* proto_intrnl_mqtt_main(void* arg);

// Installs MQTT_Publish_Data and mqtt_wait_connected into the publish seam. The daemon
// calls it before it starts its threads, so that the first publish finds the link.
void mqtt_install_publish_hook();

// Publishes text on the topic of the given slot. Returns 1 when the library took the
// message, 0 otherwise (no link, bad index, no text, refused).
int MQTT_Publish_Data(int topic_index, const char* text);

// Waits until the link is connected and subscribed, at most timeout_ms. True if it is.
bool mqtt_wait_connected(int timeout_ms);

// Decodes one received text and routes it by its "TYP" member: a command (TYP 1) or a
// relay packet (TYP 2) goes to intake as its typed value (command.h). A relay packet that
// the broker delivered as retained (kept from an earlier publish) is not applied; the
// first one is logged.
void handle_incoming_packet(const char* text, bool retained = false);
