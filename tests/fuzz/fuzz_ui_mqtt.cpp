// The front end's decoding of incoming payloads (dispatch_incoming, on the client
// library's network thread): byte 0 of the input chooses the topic, the rest is the
// payload. A payload on the daemon's topic is emitted exactly once, as bytes exactly
// when it is not UTF-8, as JSON when it parses; one on the update topic only when it
// is JSON; any other topic is ignored. A payload past the topic's bounds (size, nesting,
// text and list length, DTC codes) is dropped with one short log line instead, and
// nothing emitted ever passes them. What is emitted as JSON must be writable again
// (the handlers print and re-publish parts of it). is_valid_utf8 is compared with a
// validator written from the table of well-formed UTF-8 byte sequences.

#include <QObject>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "fuzz_check.h"
#include "ui/base/log.h"
#include "ui/net/mqtt.h"

namespace {

// Deepest nesting, longest string and longest list of a parsed value, walked with an
// explicit stack (the value is bounded, but the walk must not rely on that).
struct Shape {
    int depth = 0;
    std::size_t text = 0;
    std::size_t members = 0;
};

Shape shape_of(const ojson& root) {
    Shape out;
    std::vector<std::pair<const ojson*, int>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [v, level] = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            out.text = std::max(out.text, v->get_ref<const std::string&>().size());
        } else if (v->is_structured()) {
            out.depth = std::max(out.depth, level + 1);
            out.members = std::max(out.members, v->size());
            if (v->is_object()) {
                for (const auto& [key, member] : v->items()) {
                    out.text = std::max(out.text, key.size());
                    todo.push_back({&member, level + 1});
                }
            } else {
                for (const ojson& member : *v) {
                    todo.push_back({&member, level + 1});
                }
            }
        }
    }
    return out;
}

// What was emitted keeps the bounds it was checked against (texts as parsed, so
// without their escapes, are never longer than as written).
void check_bounded(const ojson& value, const JsonLimits& limits) {
    const Shape got = shape_of(value);
    fuzz_check(got.depth <= limits.max_depth, "emitted value within the nesting bound");
    fuzz_check(got.text <= limits.max_text, "emitted texts within the text bound");
    fuzz_check(got.members <= limits.max_members, "emitted lists within the list bound");
}

bool dropped(const std::string& line) {
    return line.rfind("[MQTT] ECU message dropped (", 0) == 0 ||
           line.rfind("[MQTT] OTA message dropped (", 0) == 0;
}

// Well-formed UTF-8: the byte ranges of each sequence length and lead byte.
bool well_formed_utf8(std::string_view s) {
    std::size_t i = 0;
    auto in = [&s](std::size_t at, unsigned lo, unsigned hi) {
        if (at >= s.size()) {
            return false;
        }
        const auto b = static_cast<unsigned char>(s[at]);
        return b >= lo && b <= hi;
    };
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b <= 0x7F) {
            i += 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!in(i + 1, 0x80, 0xBF)) {
                return false;
            }
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = b == 0xED ? 0x9F : 0xBF;
            if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF)) {
                return false;
            }
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
            if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

struct Received {
    std::vector<MqttMessage> app;
    std::vector<ojson> ota;
    std::size_t log_lines = 0;
    std::string last_line;
};

Received g_got;

MQTTBridge& bridge() {
    static MQTTBridge* b = [] {
        auto* made = new MQTTBridge;
        QObject::connect(
            made, &MQTTBridge::message_received, made,
            [](const MqttMessage& m) { g_got.app.push_back(m); }, Qt::DirectConnection);
        QObject::connect(
            made, &MQTTBridge::ota_received, made, [](const ojson& m) { g_got.ota.push_back(m); },
            Qt::DirectConnection);
        set_log_sink([](const std::string& line) {
            ++g_got.log_lines;
            g_got.last_line = line;
        });
        return made;
    }();
    return *b;
}

// The handlers write what they get: to the log, to the wire, to a file.
void check_writable(const ojson& value) {
    try {
        const std::string wire = to_wire(value);
        fuzz_check(ojson::parse(wire) == value, "wire form reads back as the same value");
        const std::string file = to_file_text(value, 4);
        fuzz_check(ojson::parse(file) == value, "file form reads back as the same value");
        (void)value.dump();
    } catch (const std::exception& e) {
        fuzz_check(false, e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* const kTopics[] = {kTopicAppToUi, kTopicFotaToUi, kTopicUiToApp};
    const std::string topic = kTopics[data[0] % 3];
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool utf8 = is_valid_utf8(payload);
    fuzz_check(utf8 == well_formed_utf8(payload), "is_valid_utf8 agrees with the UTF-8 table");

    MQTTBridge& b = bridge();
    g_got = {};
    dispatch_incoming(b, topic, payload);

    // Every line quotes a bounded prefix of the payload (a control byte takes four).
    fuzz_check(g_got.last_line.size() <= 4 * kLoggedPayload + 100, "log line bounded");
    if (topic == kTopicAppToUi) {
        fuzz_check(g_got.log_lines == 1, "one log line per payload");
        if (dropped(g_got.last_line)) {
            fuzz_check(g_got.app.empty() && g_got.ota.empty(), "dropped payload not emitted");
            fuzz_check(g_got.last_line.size() <= 4 * kLoggedDropped + 120, "drop line short");
            return 0;
        }
        fuzz_check(json_bounds_fault(payload, kAppReplyLimits).empty(),
                   "payload past the bounds dropped");
        fuzz_check(g_got.app.size() == 1 && g_got.ota.empty(), "daemon payload emitted once");
        const MqttMessage& m = g_got.app[0];
        if (!utf8) {
            fuzz_check(m.kind == MqttMessage::Kind::Bytes && m.data == payload,
                       "not UTF-8: emitted as the raw bytes");
        } else if (m.kind == MqttMessage::Kind::Text) {
            fuzz_check(m.data == payload && !ojson::accept(payload), "UTF-8, not JSON: the text");
        } else {
            fuzz_check(m.kind == MqttMessage::Kind::Json, "UTF-8 JSON: the parsed value");
            check_bounded(m.json, kAppReplyLimits);
            check_writable(m.json);
        }
    } else if (topic == kTopicFotaToUi) {
        fuzz_check(g_got.log_lines == 1, "one log line per payload");
        fuzz_check(g_got.app.empty() && g_got.ota.size() <= 1,
                   "update payload emitted at most once");
        if (dropped(g_got.last_line)) {
            fuzz_check(g_got.ota.empty(), "dropped payload not emitted");
            fuzz_check(g_got.last_line.size() <= 4 * kLoggedDropped + 120, "drop line short");
            return 0;
        }
        fuzz_check(json_bounds_fault(payload, kOtaReplyLimits).empty(),
                   "payload past the bounds dropped");
        fuzz_check(g_got.ota.size() == ((utf8 && ojson::accept(payload)) ? 1u : 0u),
                   "update payload emitted exactly when it is JSON");
        if (!g_got.ota.empty()) {
            check_bounded(g_got.ota[0], kOtaReplyLimits);
            check_writable(g_got.ota[0]);
        }
    } else {
        fuzz_check(g_got.app.empty() && g_got.ota.empty() && g_got.log_lines == 0,
                   "other topics are ignored");
    }
    return 0;
}
