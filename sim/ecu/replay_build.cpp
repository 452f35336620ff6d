// Rebuilding a recording from the frames of a log: which identifiers are tester and ECUs, and
// the requests each ECU was sent with the whole answers it gave.
#include <algorithm>
#include <map>
#include <set>

#include "sim/ecu/bytes_text.h"
#include "sim/ecu/isotp_sender.h"
#include "sim/ecu/obd_services.h"
#include "sim/ecu/replay.h"
#include "sim/ecu/replay_text.h"

namespace ecu {
namespace {

// What an identifier is on an OBD-II bus.
struct Role {
    enum Kind { kFunctional, kPhysical, kAnswer } kind;
    Addressing addressing;
    int address;  // ECU address (physical requests and answers)
};

std::optional<Role> role_of(uint32_t can_id) {
    if ((can_id & CAN_EFF_FLAG) == 0) {
        const uint32_t id = can_id & CAN_SFF_MASK;
        if (id == 0x7DF) {
            return Role{Role::kFunctional, Addressing::k11Bit, 0};
        }
        if (id >= 0x7E0 && id <= 0x7E7) {
            return Role{Role::kPhysical, Addressing::k11Bit, static_cast<int>(id - 0x7E0)};
        }
        if (id >= 0x7E8 && id <= 0x7EF) {
            return Role{Role::kAnswer, Addressing::k11Bit, static_cast<int>(id - 0x7E8)};
        }
        return std::nullopt;
    }
    const uint32_t id = can_id & CAN_EFF_MASK;
    if (id == 0x18DB33F1u) {
        return Role{Role::kFunctional, Addressing::k29Bit, 0};
    }
    if ((id & 0xFFFFFF00u) == 0x18DAF100u) {
        return Role{Role::kAnswer, Addressing::k29Bit, static_cast<int>(id & 0xFF)};
    }
    if ((id & 0xFFFF00FFu) == 0x18DA00F1u) {
        return Role{Role::kPhysical, Addressing::k29Bit, static_cast<int>((id >> 8) & 0xFF)};
    }
    return std::nullopt;
}

// The message of a single frame, or an error text.
std::string single_frame(const can_frame& f, std::vector<uint8_t>& message) {
    const size_t len = f.data[0] & 0x0F;
    if (len < 1 || len > 7 || len + 1 > f.can_dlc) {
        return "single frame of " + std::to_string(len) + " bytes in a frame of " +
               std::to_string(f.can_dlc) + " (line cut?)";
    }
    message.assign(f.data + 1, f.data + 1 + len);
    return {};
}

// The ECUs of a log (every identifier that answers, all in one addressing mode, with the pad
// byte of their single frames) and the frames on other identifiers.
struct Survey {
    Addressing mode = Addressing::k11Bit;
    std::set<int> addresses;
    std::map<int, int> fills;
    size_t foreign = 0;              // frames on identifiers that are neither tester nor ECU
    std::set<uint32_t> foreign_ids;  // their identifiers (the first kMaxForeignIds)
    size_t first_foreign_line = 0;
};
constexpr size_t kMaxForeignIds = 4096;

std::optional<Survey> survey(const std::vector<LogFrame>& frames, std::string& error) {
    Survey s;
    std::optional<Addressing> mode;
    for (const LogFrame& lf : frames) {
        const std::optional<Role> r = role_of(lf.frame.can_id);
        if (!r) {
            s.first_foreign_line = s.foreign++ == 0 ? lf.line : s.first_foreign_line;
            if (s.foreign_ids.size() < kMaxForeignIds) {
                s.foreign_ids.insert(lf.frame.can_id);
            }
            continue;
        }
        if (r->kind != Role::kAnswer) {
            continue;
        }
        if (mode && *mode != r->addressing) {
            error = at_line(lf.line, "ECU " + id_text(lf.frame.can_id) +
                                         " answers in the other addressing mode than the ECUs "
                                         "before it; one mode per log");
            return std::nullopt;
        }
        mode = r->addressing;
        s.addresses.insert(r->address);
        // The pad byte: the first byte after the message of a padded single frame.
        const size_t len = lf.frame.data[0] & 0x0F;
        if (s.fills.count(r->address) == 0 && lf.frame.can_dlc > 0 &&
            (lf.frame.data[0] & 0xF0) == kPciSingle && len >= 1 && len + 1 < lf.frame.can_dlc) {
            s.fills[r->address] = lf.frame.data[len + 1];
        }
    }
    if (s.foreign == frames.size()) {
        error = at_line(frames.back().line,
                        "no OBD-II tester or ECU frame in the log (" + std::to_string(s.foreign) +
                            " frames on other identifiers; record with a filter, e.g. "
                            "candump -L can0,7DF:7FF,7E0:7F0)");
        return std::nullopt;
    }
    if (!mode) {
        error = at_line(frames.back().line, "no ECU answers anywhere in the log");
        return std::nullopt;
    }
    s.mode = *mode;
    return s;
}

std::string foreign_note(const Survey& s) {
    std::string ids;
    size_t shown = 0;
    for (uint32_t id : s.foreign_ids) {
        if (shown++ == 8) {
            ids += " ...";
            break;
        }
        ids += (ids.empty() ? "" : " ") + id_text(id);
    }
    return "skipped " + std::to_string(s.foreign) + " frames on " +
           (s.foreign_ids.size() < kMaxForeignIds ? "" : "at least ") +
           std::to_string(s.foreign_ids.size()) +
           " identifiers that are neither OBD-II tester nor ECU (" + ids + "; the first on line " +
           std::to_string(s.first_foreign_line) + ")";
}

}  // namespace

// Rebuilds the exchanges of a log, per ECU: the requests it was sent that have no final answer
// yet, and its answer under way. An answer belongs to the latest open request it answers: a
// second ECU may answer after the tester has asked the first one the next thing.
struct Recording::Rebuild {
    struct Open {
        Entry* entry = nullptr;
        size_t occurrence = 0;
        std::vector<uint8_t> request;
        int64_t time_us = 0;
    };
    // Where an answer went in the table, so that a transfer fills in its message as its
    // consecutive frames come.
    struct Placed {
        Entry* entry = nullptr;
        size_t occurrence = 0;
        size_t index = 0;
    };
    struct Transfer {
        bool active = false;
        std::optional<Placed> placed;
        size_t length = 0;
        uint8_t sequence = 1;
        size_t received = 0;
    };
    static constexpr size_t kMaxOpen = 16;

    Recording& rec;
    std::string& error;
    std::map<int, size_t> index;  // address -> ECU index
    std::vector<std::vector<Open>> open;
    std::vector<Transfer> transfer;

    Rebuild(Recording& r, Survey& found, std::string& e) : rec(r), error(e) {
        rec.scenario_.addressing = found.mode;
        for (int a : found.addresses) {
            EcuScenario ecu;
            ecu.address = a;
            ecu.fill = found.fills.count(a) != 0 ? found.fills[a] : -1;
            index[a] = rec.scenario_.ecus.size();
            rec.scenario_.ecus.push_back(ecu);
        }
        if (!found.fills.empty()) {
            rec.scenario_.fill = static_cast<uint8_t>(found.fills.begin()->second);
        }
        rec.tables_.resize(rec.scenario_.ecus.size());
        open.resize(rec.scenario_.ecus.size());
        transfer.resize(rec.scenario_.ecus.size());
    }

    bool fail(const LogFrame& lf, const std::string& what) {
        error = at_line(lf.line, what);
        return false;
    }

    // Whether message answers the open request o: the service echoed (positive) or named
    // (negative), and for current data and vehicle information the PID or InfoType echoed.
    static bool answers(const Open& o, const std::vector<uint8_t>& message) {
        if (message[0] == kNegativeResponse) {
            return message.size() >= 2 && message[1] == o.request[0];
        }
        if (message[0] != static_cast<uint8_t>(o.request[0] + kPositiveOffset)) {
            return false;
        }
        if ((o.request[0] == kSidCurrentData || o.request[0] == kSidVehicleInfo) &&
            o.request.size() >= 2) {
            return message.size() >= 2 && message[1] == o.request[1];
        }
        return true;
    }

    // Files an answer under the latest open request of the ECU it fits; a final answer closes
    // that request. Nothing when none fits: the answer to a request from before the log began.
    std::optional<Placed> attach(size_t ecu, int64_t time_us, std::vector<uint8_t> message) {
        if (message.empty()) {
            return std::nullopt;
        }
        for (size_t k = open[ecu].size(); k-- > 0;) {
            const Open& o = open[ecu][k];
            if (!answers(o, message)) {
                continue;
            }
            std::vector<TimedAnswer>& answers = o.entry->occurrences[o.occurrence];
            const bool pending = message[0] == kNegativeResponse && message.size() >= 3 &&
                                 message[2] == kNrcResponsePending;
            answers.push_back(TimedAnswer{std::max<int64_t>(0, time_us - o.time_us), message});
            const Placed placed{o.entry, o.occurrence, answers.size() - 1};
            if (!pending) {
                open[ecu].erase(open[ecu].begin() + static_cast<std::ptrdiff_t>(k));
            }
            return placed;
        }
        return std::nullopt;
    }

    // A tester's single-frame request opens an occurrence at every ECU it goes to.
    bool on_request(const LogFrame& lf, const Role& r) {
        const can_frame& f = lf.frame;
        if (f.can_dlc < 1 || (f.data[0] & 0xF0) != kPciSingle) {
            return true;  // flow control (or a multi-frame request, which ECUs do not serve)
        }
        std::vector<uint8_t> req;
        const std::string bad = single_frame(f, req);
        if (!bad.empty()) {
            return fail(lf, "request on " + id_text(f.can_id) + ": " + bad);
        }
        const bool functional = r.kind == Role::kFunctional;
        for (const auto& [address, i] : index) {
            if (!functional && address != r.address) {
                continue;
            }
            Entry& e = rec.tables_[i][Key{functional, req}];
            e.occurrences.emplace_back();
            if (open[i].size() >= kMaxOpen) {
                open[i].erase(open[i].begin());
            }
            open[i].push_back(Open{&e, e.occurrences.size() - 1, req, lf.time_us});
        }
        return true;
    }

    // The whole message is placed at once: a transfer the tester did not let finish is
    // replayed as far as it went on the bus, the rest of its message pad bytes.
    bool on_first_frame(const LogFrame& lf, size_t i, const std::string& who) {
        const can_frame& f = lf.frame;
        const size_t len = static_cast<size_t>(f.data[0] & 0x0F) << 8 | f.data[1];
        if (f.can_dlc != 8 || len < 8) {
            return fail(lf, who + "first frame of " + std::to_string(len) +
                                " bytes in a frame of " + std::to_string(f.can_dlc) +
                                " (line cut?)");
        }
        const EcuScenario& e = rec.scenario_.ecus[i];
        std::vector<uint8_t> message(
            len, static_cast<uint8_t>(e.fill >= 0 ? e.fill : rec.scenario_.fill));
        std::copy(f.data + 2, f.data + 8, message.begin());
        transfer[i] = Transfer{true, attach(i, lf.time_us, std::move(message)), len, 1, 6};
        return true;
    }

    bool on_consecutive_frame(const LogFrame& lf, Transfer& t, const std::string& who) {
        const can_frame& f = lf.frame;
        if (!t.active) {
            return fail(lf, who + "consecutive frame without a first frame");
        }
        const uint8_t seq = f.data[0] & 0x0F;
        if (seq != t.sequence) {
            return fail(lf, who + "consecutive frame " + std::to_string(seq) + " where " +
                                std::to_string(t.sequence) + " was due");
        }
        const size_t n = std::min<size_t>(7, t.length - t.received);
        if (f.can_dlc < n + 1) {
            return fail(lf, who + "consecutive frame of " + std::to_string(f.can_dlc) +
                                " bytes where " + std::to_string(n + 1) + " were due (line cut?)");
        }
        if (t.placed) {
            std::vector<uint8_t>& m =
                t.placed->entry->occurrences[t.placed->occurrence][t.placed->index].message;
            std::copy(f.data + 1, f.data + 1 + n,
                      m.begin() + static_cast<std::ptrdiff_t>(t.received));
        }
        t.received += n;
        t.sequence = static_cast<uint8_t>((t.sequence + 1) & 0x0F);
        t.active = t.received < t.length;
        return true;
    }

    bool on_answer(const LogFrame& lf, const Role& r) {
        const can_frame& f = lf.frame;
        const size_t i = index.at(r.address);
        const std::string who = "answer on " + id_text(f.can_id) + ": ";
        if (f.can_dlc < 1) {
            return fail(lf, who + "a frame without data");
        }
        const uint8_t pci = f.data[0] & 0xF0;
        if (pci == kPciSingle) {
            std::vector<uint8_t> msg;
            const std::string bad = single_frame(f, msg);
            if (!bad.empty()) {
                return fail(lf, who + bad);
            }
            transfer[i].active = false;  // an unfinished transfer was given up
            attach(i, lf.time_us, std::move(msg));
            return true;
        }
        if (pci == kPciFirst) {
            return on_first_frame(lf, i, who);
        }
        if (pci == kPciConsecutive) {
            return on_consecutive_frame(lf, transfer[i], who);
        }
        return fail(lf, who + "a flow control or unknown frame type from an ECU");
    }

    bool on_frame(const LogFrame& lf) {
        const std::optional<Role> role = role_of(lf.frame.can_id);
        if (!role) {
            return true;  // counted in the survey
        }
        if (role->addressing != rec.scenario_.addressing) {
            return true;  // a probe in the other mode, which no ECU answered
        }
        return role->kind == Role::kAnswer ? on_answer(lf, *role) : on_request(lf, *role);
    }
};

std::optional<Recording> Recording::build(const std::vector<LogFrame>& frames, std::string& error) {
    std::optional<Survey> found = survey(frames, error);
    if (!found) {
        return std::nullopt;
    }
    Recording rec;
    Rebuild rebuild(rec, *found, error);
    for (const LogFrame& lf : frames) {
        if (!rebuild.on_frame(lf)) {
            return std::nullopt;
        }
    }
    if (found->foreign > 0) {
        rec.notes_.push_back(foreign_note(*found));
    }
    for (size_t i = 0; i < rec.tables_.size(); ++i) {
        rec.derive_bitmaps(i);
    }
    return rec;
}

}  // namespace ecu
