/*
 * Brings the "show" flags of the live sensors in the configuration in line with the ECU
 * information file, and clears leftover temporary files. update_show_values loads both files
 * through read_json_object, has set_show_flags edit the configuration in memory and writes it only
 * when no step has reported a fault. read_live_availability hands out the same "LIVE_PIDS" values
 * as a plain list. The helpers return their error text to the caller, and the functions that act
 * on files log it.
 */
#include "ui/settings/config_file.h"

#include <QString>
#include <cmath>

#include "common/files.h"
#include "ui/base/log.h"

namespace {

// Sets "show" of each entry of "live_page"."sensors" from live_pids; changed tells whether
// a flag got a new value. Empty on success, else what in the configuration is unusable
// (the configuration is then partly updated and must not be written).
std::string set_show_flags(ojson& config, const ojson& live_pids, bool& changed) {
    if (!config.contains("live_page")) {
        return {};
    }
    // A reference into config, so the edits below land in the caller's object.
    ojson& live_page = config["live_page"];
    if (!live_page.is_object()) {
        return "\"live_page\" is not an object";
    }
    if (!live_page.contains("sensors")) {
        return {};
    }
    ojson& sensors = live_page["sensors"];
    if (!sensors.is_array()) {
        return "\"live_page\".\"sensors\" is not a list";
    }
    for (ojson& entry : sensors) {
        if (!entry.is_object()) {
            return "a live sensor entry is not an object";
        }
        long long show = 0;
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string() &&
            live_pids.contains(name->get<std::string>())) {
            auto value = json_to_int(live_pids.at(name->get<std::string>()));
            if (!value) {
                return "availability of " + name->get<std::string>() + " is not a number";
            }
            show = *value;
        }
        auto old = entry.find("show");
        // Compares type as well as value: a stored true or "1" counts as a change even where the
        // new flag is 1. The flag is only ever raised here, so the caller has to start it at
        // false.
        if (old == entry.end() || !old->is_number_integer() || old->get<long long>() != show) {
            changed = true;
        }
        entry["show"] = show;
    }
    return {};
}

}  // namespace

// On failure error says whether reading failed or the content was no object, so callers only add
// their own prefix.
std::optional<ojson> read_json_object(const std::string& path, std::string& error) {
    auto value = read_json_file(path, &error);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        error = path + " is not a JSON object";
        return std::nullopt;
    }
    return value;
}

// Returns nothing only when the file is unusable. A missing "LIVE_PIDS", or one that is not an
// object, gives an empty list, whereas update_show_values refuses the latter.
std::optional<std::vector<ojson>> read_live_availability(const std::string& ecu_info_path,
                                                         std::string& error) {
    const auto ecu_info = read_json_object(ecu_info_path, error);
    if (!ecu_info) {
        return std::nullopt;
    }
    std::vector<ojson> values;
    const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
    if (live_pids.is_object()) {
        for (const auto& [key, value] : live_pids.items()) {
            // The key is dropped, so the position in the list is all that ties a value to its
            // sensor.
            values.push_back(value);
        }
    }
    return values;
}

bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path, bool* flags_changed) {
    if (flags_changed != nullptr) {
        *flags_changed = false;
    }
    const std::string tag = "[Main] update_show_values: ";
    std::string error;
    auto config = read_json_object(config_path, error);
    if (!config) {
        log_line(tag + "configuration not usable: " + error);
        return false;
    }
    const auto ecu_info = read_json_object(ecu_info_path, error);
    if (!ecu_info) {
        log_line(tag + "ECU information not usable: " + error);
        return false;
    }
    const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
    if (!live_pids.is_object()) {
        log_line(tag + "\"LIVE_PIDS\" is not an object");
        return false;
    }
    bool changed = false;
    // On a fault config may be half changed; returning here discards it and leaves the file
    // untouched.
    if (const std::string fault = set_show_flags(*config, live_pids, changed); !fault.empty()) {
        log_line(tag + fault);
        return false;
    }
    if (!write_json_file(output_path.value_or(config_path), *config, 4, &error)) {
        log_line(tag + error);
        return false;
    }
    log_line("✅ Updated 'show' values saved.");
    // Reported only after the write succeeded, so after any failure the caller still sees the
    // false set at the top.
    if (flags_changed != nullptr) {
        *flags_changed = changed;
    }
    return true;
}

// Converts false to 0, -2.7 to -2 and "12" to 12. Infinite and not-a-number values, other text,
// null, lists and objects give nothing.
std::optional<long long> json_to_int(const ojson& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<long long>(value.get<unsigned long long>());
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        bool ok = false;
        long long n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) {
            return n;
        }
    }
    return std::nullopt;
}

int remove_stale_config_temporaries(const std::string& config_path) {
    std::string error;
    const int removed = remove_stale_temporaries(config_path, kSharedTempMinAgeS, error);
    // A negative result means failure and is passed on after logging; zero is returned without a
    // log line.
    if (removed < 0) {
        log_line("[Main] Leftover temporary files of " + config_path + ": " + error);
    } else if (removed > 0) {
        log_line("[Main] Removed " + std::to_string(removed) + " leftover temporary file(s) of " +
                 config_path);
    }
    return removed;
}
