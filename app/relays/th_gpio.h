#pragma once

// Relay outputs: twelve GPIO lines on three chips, driven from the relay packet.

#include <cstddef>

#include "app/base/globals.h"
#include "app/commands/command.h"

struct gpiod_chip;
struct gpiod_line_request;

// Thread body of the GPIO thread; never returns.
void* gpio_state_machine(void* arg);

// Runs the action of the current relay state once, including its wait, and moves to
// the next state. The thread body calls it forever.
void gpio_run_state();

// Opens the three chips and requests all twelve lines, every relay off (line high).
// Returns 1 on success; on failure releases everything it took and returns 0.
int gpio_init();

// Requests the lines of one chip as outputs at the level of an off relay and marks
// their relays off. Returns the request, or nullptr on failure (errno set).
gpiod_line_request* init_chip(gpiod_chip* chip, const unsigned int* lines, std::size_t count,
                              const int* state_idx, const char* consumer);

// Takes the relay states from a decoded relay packet: each relay the packet names gets
// its level, the others keep theirs. Returns 1 when they were taken; 0, with the packet's
// fault logged, when the packet had none.
int parse_do_packet(const RelayPacket& packet);

// Writes all twelve lines from the relay states. Returns 1, or 0 without writing
// anything when the lines are not requested.
int control_do_over_gpio();

// Releases every line request and closes every chip, clearing their handles.
void gpio_release_all();
