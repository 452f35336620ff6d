// Reader of CAN loggers' CSV exports: a header line naming the columns, then one frame a line.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/ecu/replay.h"
#include "sim/ecu/replay_text.h"

namespace ecu {
namespace {

constexpr size_t kMaxColumns = 64;
constexpr size_t kShown = 40;  // characters of a cell quoted in an error

// Lower case letters and digits only: "Time Stamp" -> "timestamp", "CAN-ID" -> "canid".
std::string column_key(const std::string& name) {
    std::string k;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            k += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            k += c;
        }
    }
    return k;
}

std::string trim_cell(const std::string& cell) {
    const size_t a = cell.find_first_not_of(" \t\"");
    if (a == std::string::npos) {
        return {};
    }
    const size_t b = cell.find_last_not_of(" \t\"");
    return cell.substr(a, b - a + 1);
}

std::vector<std::string> split_cells(const std::string& line, char sep) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(sep, start);
        cells.push_back(trim_cell(line.substr(start, at - start)));
        if (at == std::string::npos || cells.size() > kMaxColumns) {
            return cells;
        }
        start = at + 1;
    }
}

bool one_of(const std::string& key, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (key == n) {
            return true;
        }
    }
    return false;
}

// Where the columns are, from the header line.
struct Columns {
    char sep = ',';
    int time = -1;
    int id = -1;
    int extended = -1;
    int length = -1;
    int data = -1;                 // one column of hex bytes
    std::vector<int> byte_column;  // or one column per byte, in byte order
    int64_t time_scale = 0;        // microseconds per integer unit named in the header; 0: none
};

int64_t unit_of(const std::string& name) {
    const std::string n = upper(name);
    for (const char* us : {"(US)", "[US]", "_US", "(µS)", "[µS]"}) {
        if (n.find(us) != std::string::npos) {
            return 1;
        }
    }
    for (const char* ms : {"(MS)", "[MS]", "_MS"}) {
        if (n.find(ms) != std::string::npos) {
            return 1000;
        }
    }
    for (const char* s : {"(S)", "[S]", "_S"}) {
        if (n.find(s) != std::string::npos) {
            return 1000000;
        }
    }
    return 0;
}

// The data byte a column holds ("D1", "Data0", "Byte 3", "B7"), -1 if none; 1-based names are
// told from 0-based ones afterwards.
int byte_index(const std::string& key) {
    for (const char* prefix : {"databyte", "data", "byte", "d", "b"}) {
        const std::string p = prefix;
        if (key.size() == p.size() + 1 && key.rfind(p, 0) == 0 && key.back() >= '0' &&
            key.back() <= '8') {
            return key.back() - '0';
        }
    }
    return -1;
}

std::string read_header(const std::string& line, Columns& c) {
    const size_t commas = std::count(line.begin(), line.end(), ',');
    const size_t semicolons = std::count(line.begin(), line.end(), ';');
    c.sep = semicolons > commas ? ';' : ',';
    const std::vector<std::string> names = split_cells(line, c.sep);
    if (names.size() > kMaxColumns) {
        return "more than " + std::to_string(kMaxColumns) + " columns";
    }
    std::vector<std::pair<int, int>> bytes;  // byte number, column
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string k = column_key(names[i]);
        const int col = static_cast<int>(i);
        if (c.time < 0 && k.find("time") != std::string::npos) {
            c.time = col;
            c.time_scale = unit_of(names[i]);
        } else if (c.id < 0 && one_of(k, {"id", "identifier", "canid", "arbitrationid", "messageid",
                                          "msgid", "frameid", "idhex"})) {
            c.id = col;
        } else if (one_of(k, {"extended", "ext", "ide", "isextended", "extendedid"})) {
            c.extended = col;
        } else if (one_of(k, {"len", "dlc", "length", "datalength"})) {
            c.length = col;
        } else if (one_of(k, {"data", "payload", "databytes", "datahex", "hexdata", "bytes"})) {
            c.data = col;
        } else if (byte_index(k) >= 0) {
            bytes.emplace_back(byte_index(k), col);
        }
    }
    std::sort(bytes.begin(), bytes.end());
    const int first = bytes.empty() ? 0 : bytes.front().first;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i].first != first + static_cast<int>(i) || first > 1 || i >= CAN_MAX_DLEN) {
            return "data byte columns are not numbered in a row from 0 or 1";
        }
        c.byte_column.push_back(bytes[i].second);
    }
    if (c.time < 0 || c.id < 0 || (c.data < 0 && c.byte_column.empty())) {
        return "the CSV header names no time, identifier or data column "
               "(expected e.g. \"Time,ID,Data\" or \"Timestamp;ID;DLC;D0;...;D7\")";
    }
    return {};
}

std::string read_time(const std::string& cell, const Columns& c, int64_t& us) {
    int64_t whole = 0;
    if (c.time_scale != 0 && decimal_value(cell, 18, whole)) {
        us = whole * c.time_scale;
    } else if (c.time_scale != 0 && decimal_seconds_us(cell, us)) {
        us = us / 1000000 * c.time_scale + us % 1000000 * c.time_scale / 1000000;
    } else if (c.time_scale == 0 && decimal_value(cell, 18, whole)) {
        us = whole;  // an integer time without a unit: microseconds, as loggers count them
    } else if (!time_stamp_us(cell, us)) {
        return "malformed time \"" + cell.substr(0, kShown) + "\"";
    }
    return {};
}

std::string read_id(const std::vector<std::string>& cells, const Columns& c, uint32_t& can_id) {
    std::string id = cells[static_cast<size_t>(c.id)];
    if (id.size() > 2 && (id.rfind("0x", 0) == 0 || id.rfind("0X", 0) == 0)) {
        id = id.substr(2);
    }
    if (!id.empty() && (id.back() == 'h' || id.back() == 'H')) {
        id.pop_back();
    }
    if (!all_hex(id) || id.size() > 8) {
        return "identifier \"" + id.substr(0, kShown) + "\" is not hexadecimal";
    }
    uint32_t v = 0;
    for (char ch : id) {
        v = (v << 4) | static_cast<uint32_t>(hex_digit(ch));
    }
    bool ext = v > CAN_SFF_MASK;
    if (c.extended >= 0) {
        const std::string e = column_key(cells[static_cast<size_t>(c.extended)]);
        ext = one_of(e, {"true", "1", "yes", "x", "ext", "extended", "e", "xtd"});
        if (!ext && !one_of(e, {"false", "0", "no", "", "std", "standard", "s"})) {
            return "extended flag \"" + e.substr(0, kShown) + "\" is neither true nor false";
        }
    }
    if (v > (ext ? CAN_EFF_MASK : CAN_SFF_MASK)) {
        return "identifier " + id + " is beyond " + (ext ? "29" : "11") + " bits";
    }
    can_id = v | (ext ? CAN_EFF_FLAG : 0u);
    return {};
}

std::string read_data(const std::vector<std::string>& cells, const Columns& c,
                      std::vector<uint8_t>& bytes) {
    std::string hex;
    if (c.data >= 0) {
        for (char ch : cells[static_cast<size_t>(c.data)]) {
            if (ch != ' ') {
                hex += ch;
            }
        }
    } else {
        for (int col : c.byte_column) {
            std::string b = cells[static_cast<size_t>(col)];
            if (b.size() > 2 && (b.rfind("0x", 0) == 0 || b.rfind("0X", 0) == 0)) {
                b = b.substr(2);
            }
            if (b.empty()) {
                break;  // the bytes after the frame's length
            }
            hex += (b.size() == 1 ? "0" : "") + b;
        }
    }
    if ((!hex.empty() && !hex_bytes(hex, bytes)) || hex.size() > 2 * CAN_MAX_DLEN) {
        return "data \"" + hex.substr(0, kShown) + "\" is not 0 to 8 hex bytes";
    }
    if (c.length >= 0) {
        int64_t len = 0;
        if (!decimal_value(cells[static_cast<size_t>(c.length)], 2, len) ||
            static_cast<size_t>(len) > bytes.size()) {
            return "length \"" + cells[static_cast<size_t>(c.length)].substr(0, kShown) +
                   "\" is not a number up to the " + std::to_string(bytes.size()) +
                   " data bytes given";
        }
        bytes.resize(static_cast<size_t>(len));
    }
    return {};
}

std::string read_row(const std::string& line, const Columns& c, LogFrame& lf) {
    const std::vector<std::string> cells = split_cells(line, c.sep);
    int need = std::max({c.time, c.id, c.extended, c.length, c.data});
    for (int col : c.byte_column) {
        need = std::max(need, col);
    }
    if (cells.size() <= static_cast<size_t>(need)) {
        return "a row of " + std::to_string(cells.size()) + " cells where " +
               std::to_string(need + 1) + " are needed (line cut?)";
    }
    std::string bad = read_time(cells[static_cast<size_t>(c.time)], c, lf.time_us);
    uint32_t can_id = 0;
    std::vector<uint8_t> bytes;
    if (bad.empty()) {
        bad = read_id(cells, c, can_id);
    }
    if (bad.empty()) {
        bad = read_data(cells, c, bytes);
    }
    if (bad.empty()) {
        lf.frame = make_frame(can_id, bytes);
    }
    return bad;
}

}  // namespace

std::optional<ParsedLog> parse_can_csv(const std::string& text, std::string& error) {
    ParsedLog out;
    Columns columns;
    bool header = false;
    size_t line_no = 0;
    size_t pos = 0;
    std::string line;
    while (next_line(text, pos, line)) {
        ++line_no;
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        std::string bad;
        if (!header) {
            bad = read_header(line, columns);
            header = true;
        } else {
            LogFrame lf;
            lf.line = line_no;
            bad = read_row(line, columns, lf);
            out.frames.push_back(lf);
        }
        if (!bad.empty()) {
            error = at_line(line_no, bad);
            return std::nullopt;
        }
    }
    if (out.frames.empty()) {
        error = at_line(std::max<size_t>(line_no, 1), "the log holds no frames");
        return std::nullopt;
    }
    out.form = std::string("CSV export ('") + columns.sep + "' separated, " +
               (columns.data >= 0 ? "one data column" : "one column per data byte") + ")";
    return out;
}

}  // namespace ecu
