// Readers of what one ECU of a scenario answers, service by service: the PIDs of current
// data, its DTC lists and how it clears them, its vehicle information and the requests it
// first answers "response pending" to.
#pragma once

#include <string>

#include "sim/ecu/scenario.h"
#include "sim/ecu/scenario_json.h"

namespace ecu {

// "pids": PID -> hex bytes or an object (bytes, ramp, steps, nrc, silent).
bool parse_pids(scenario_json::Ctx& c, const scenario_json::json& pids, const std::string& where,
                EcuScenario& e);

// "dtcs": the stored, pending and permanent lists.
bool parse_dtcs(scenario_json::Ctx& c, const scenario_json::json& v, const std::string& where,
                EcuScenario& e);

// "clear": false, true or how service 04 is answered.
bool parse_clear(scenario_json::Ctx& c, const scenario_json::json& v, const std::string& where,
                 ClearBehaviour& cl);

// The members vin, calid, cvn, ecu_name and infotypes of the ECU object v.
bool parse_vehicle_info(scenario_json::Ctx& c, const scenario_json::json& v,
                        const std::string& where, EcuScenario& e);

// "response_pending": the requests first answered with "response pending".
bool parse_response_pending(scenario_json::Ctx& c, const scenario_json::json& v,
                            const std::string& where, EcuScenario& e);

}  // namespace ecu
