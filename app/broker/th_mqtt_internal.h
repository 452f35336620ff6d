#pragma once

// Parts of the broker link that tests drive directly.

// Link states.
inline constexpr int kMqttStateCreate = 101;
inline constexpr int kMqttStateConnect = 102;
inline constexpr int kMqttStateReconnect = 103;
inline constexpr int kMqttStateSubscribe = 104;
inline constexpr int kMqttStateTeardown = 107;
inline constexpr int kMqttStateConnected = 108;

int mqtt_init();
int mqtt_connect();
int mqtt_subscriber_topics();
int MQTT_Disconnect();
// Sends the publishes held since mqtt_hold_early_publishes, in their order, once the link
// is connected and subscribed, and ends the holding when all went out. One the library
// refuses stays, with those after it, for the next time the link is up.
void mqtt_send_held_publishes();

// Routes a received payload when it arrived on the command topic and keeps within the
// bounds of intake.h (bound_incoming_message); topic_len 0 means a terminated topic name;
// retained is the delivery's retained flag.
void route_arrived_message(const char* topic, int topic_len, const void* payload, int payload_len,
                           bool retained = false);
