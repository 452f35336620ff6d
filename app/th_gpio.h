#pragma once

// Relay outputs: twelve GPIO lines on three chips, driven from the relay packet.

// Thread body of the GPIO thread; never returns.
void* gpio_state_machine(void* arg);

// Hands a relay packet text over to the GPIO thread (called on the MQTT receiving thread).
void get_gpio_cntrl_pkt(const char* text);
