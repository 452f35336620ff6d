// Reading a scenario of the simulated ECU from its JSON form.
#pragma once

#include <optional>
#include <string>

#include "sim/ecu/scenario.h"

namespace ecu {

// Parses a scenario from JSON text. On failure returns nothing and sets `error`.
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error);

// Reads and parses a scenario file.
std::optional<Scenario> load_scenario(const std::string& path, std::string& error);

}  // namespace ecu
