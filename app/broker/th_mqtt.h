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

// From now until the link is first connected and subscribed, publishes are held in their
// order and sent as soon as it is, before any other: the daemon's threads need not wait
// for the broker. Held are those made within 5 s and while fewer than 32 (64 KiB) wait;
// other publishes in that time are refused, as without a link. While publishes are held
// mqtt_wait_connected returns at once. The daemon calls it before it starts its threads.
void mqtt_hold_early_publishes();

// Publishes text on the topic of the given slot. Returns 1 when the library took the
// message, 0 otherwise (no link, bad index, no text, refused).
int MQTT_Publish_Data(int topic_index, const char* text);

// Waits until the link is connected and subscribed, or takes publishes to hold, at most
// timeout_ms. True if it is or does.
bool mqtt_wait_connected(int timeout_ms);

// Decodes one received text and routes it by its "TYP" member: a command (TYP 1) or a
// relay packet (TYP 2) goes to intake as its typed value (command.h). A relay packet that
// the broker delivered as retained (kept from an earlier publish) is not applied; the
// first one is logged.
void handle_incoming_packet(const char* text, bool retained = false);
