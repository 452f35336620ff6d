#pragma once

// The configuration file and the ECU information file as the front end reads and
// rewrites them outside the settings tables: the availability refresh of the live
// parameters ("show" from "LIVE_PIDS"), the availability list of the live table and the
// clean-up of temporaries an interrupted rewrite left behind.

#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"

// The JSON file at path as an object, or nothing with the reason in error (it cannot be
// read, does not parse or is not an object).
std::optional<ojson> read_json_object(const std::string& path, std::string& error);

// The values of "LIVE_PIDS" of the ECU information file in file order, or nothing with
// the reason in error when the file cannot be read or is not an object.
std::optional<std::vector<ojson>> read_live_availability(const std::string& ecu_info_path,
                                                         std::string& error);

// Sets "show" of every live sensor of the configuration to its availability in
// "LIVE_PIDS" of the ECU information file (0 when not listed) and writes the
// configuration (4-space indent, order kept, non-ASCII escaped) to output_path
// or back over config_path. Nothing is written when a file cannot be read. When
// flags_changed is given it tells whether any "show" flag got a new value (app then
// asks the ECU for another list until it reloads the configuration).
bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path = std::nullopt,
                        bool* flags_changed = nullptr);

// Integer value of a JSON value as the availability columns read it; nothing
// when it does not convert.
std::optional<long long> json_to_int(const ojson& value);

// Removes the temporaries that an interrupted rewrite of config_path left beside it
// (config.json.tmp- and six letters or digits, regular files only) once they are older
// than kSharedTempMinAgeS: the daemon may be writing a younger one. Nothing else in the
// folder is touched. Logs what it removed or what failed; returns the number removed, or
// -1 when the folder cannot be read or a file cannot be removed.
int remove_stale_config_temporaries(const std::string& config_path);
