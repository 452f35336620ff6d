#pragma once

// The OBD-II session state machine of the OBD thread. Commands reach it through
// command intake (intake.h); its states are in globals.h.

#include <cstddef>
#include <cstdint>

#include "app/base/globals.h"

// Thread body of the OBD thread; never returns.
void* obd2_com_thrd_main(void* arg);

// Command number of the command in the command slot, as intake decoded it; -1 when "CMD"
// or its number is missing.
int parse_received_cmd();

// Probes the ECU in 11-bit, then 29-bit addressing. Returns 1 or 2 (the mode that
// answered), -2 for a negative answer, 0 for no answer.
int detect_mode(const uint8_t* request, std::size_t request_len, uint8_t* answer,
                std::size_t* answer_len);

// Executes one command; 1 when finished or going on by itself, 0 to try again.
int handle_received_cmd(int cmd);

// One pass of the current state, as the thread's loop runs it (exposed for tests).
void obd_state_step();
// One pass of each state, as the thread runs them (exposed for tests).
void obd_state_config_step(const char* config_path, const char* default_path);
void obd_state_cmd_received_step();
void obd_state_idle_step();
