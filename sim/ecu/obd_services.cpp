/*
 * Turns one OBD request, a service byte and its parameters, into an Answer that holds the message,
 * its delay and a note for the log. handle() lets answer() pick the method for the service and
 * then adds the response-pending announcements the scenario asks for. Requests that cannot be
 * served end in unsupported(), which may stay silent, or in negative(), which always answers. The
 * data comes from the ECU's scenario, and the bitmaps of supported numbers are derived from its
 * tables. Two things carry over between requests: clear_dtcs() empties lists that dtc_list()
 * reads, and it counts its busy answers.
 */
#include "sim/ecu/obd_services.h"

#include <algorithm>
#include <cstdio>

#include "sim/ecu/bytes_text.h"

namespace ecu {
namespace {

// The most significant byte goes first, so 0x00100001 is sent as 00 10 00 01.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Bit 31 stands for number base+1, bit 0 for base+0x20. The last bit says that the next
// bitmap is supported, that is, that some number above base+0x20 is.
template <typename Map>
uint32_t bitmap_of(const Map& supported, uint8_t base) {
    uint32_t bits = 0;
    for (const auto& [number, value] : supported) {
        (void)value;
        // The offset is signed, so numbers at or below the base come out as zero or less and are
        // skipped. With base 0, number 0x0C has offset 12 and sets bit 20, and 0x21 has offset 33
        // and sets only bit 0: together 0x00100001.
        const int offset = static_cast<int>(number) - static_cast<int>(base);
        if (offset >= 1 && offset <= 0x20) {
            bits |= 1u << (0x20 - offset);
        } else if (offset > 0x20) {
            // Set even when the next range itself is empty, so that a tester going from bitmap to
            // bitmap gets through. If 0xA6 is the only number, the bitmaps 0x00 to 0x80 all have
            // just this bit, and the one at 0xA0 shows 0xA6.
            bits |= 1u;
        }
    }
    return bits;
}

// A bitmap number is answered when it is 0x00 or when the bitmap before it announces it.
template <typename Map>
bool bitmap_supported(const Map& supported, uint8_t base) {
    // Base 0 has no bitmap before it, and the subtraction below would wrap around. Callers pass
    // multiples of 0x20 only.
    if (base == 0) {
        return true;
    }
    return (bitmap_of(supported, static_cast<uint8_t>(base - 0x20)) & 1u) != 0;
}

}  // namespace

ObdServices::ObdServices(const EcuScenario& ecu, Unsupported unsupported)
    : ecu_(ecu), unsupported_(unsupported) {}

// Every listed PID is announced, including those that stay silent or answer negatively.
uint32_t ObdServices::pid_bitmap(uint8_t base) const {
    return bitmap_of(ecu_.pids, base);
}

uint32_t ObdServices::infotype_bitmap(uint8_t base) const {
    return bitmap_of(ecu_.infotypes, base);
}

std::vector<uint8_t> ObdServices::pid_bytes(const PidValue& p, int64_t t_ms) const {
    // Keeps the remainders and the step index below from going negative.
    if (t_ms < 0) {
        t_ms = 0;
    }
    switch (p.kind) {
        case PidValue::Kind::kRamp: {
            const int64_t span = static_cast<int64_t>(p.ramp_max) - p.ramp_min;
            // The period must not be 0. With a ramp from 0 to 100 over 1000 ms, a sawtooth stands
            // at 75 after 750 ms. The triangle rises to 50 at 250 ms, peaks at 500 ms and is back
            // at 50 at 750 ms.
            const int64_t phase = t_ms % p.period_ms;
            int64_t v = 0;
            if (p.sawtooth) {
                v = p.ramp_min + span * phase / p.period_ms;
            } else if (2 * phase < p.period_ms) {
                v = p.ramp_min + span * 2 * phase / p.period_ms;
            } else {
                v = p.ramp_max - span * (2 * phase - p.period_ms) / p.period_ms;
            }
            std::vector<uint8_t> out;
            // Only the low `size` bytes are kept, highest first: 1726 (0x06BE) in two bytes gives
            // 06 BE, and -40 in one byte gives D8.
            for (int i = p.size - 1; i >= 0; --i) {
                out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
            }
            return out;
        }
        case PidValue::Kind::kSteps:
            // The steps repeat from the start: with three steps of 500 ms, 1700 ms gives 3 % 3 =
            // 0, the first one. The list must not be empty and the step time not 0.
            return p.steps[static_cast<size_t>((t_ms / p.step_ms) %
                                               static_cast<int64_t>(p.steps.size()))];
        default:
            // Fixed bytes; add_pid() has sorted out silent and negative PIDs before it calls this.
            return p.bytes;
    }
}

Answer ObdServices::negative(uint8_t sid, uint8_t nrc, std::string note) const {
    Answer a;
    a.send = true;
    a.message = {kNegativeResponse, sid, nrc};
    a.delay_ms = ecu_.answer_delay_ms;
    a.note = std::move(note);
    return a;
}

// Functional requests that an ECU cannot serve are usually left unanswered, so that only the
// ECUs that can serve them speak; a physical request always gets its negative answer.
Answer ObdServices::unsupported(uint8_t sid, uint8_t nrc, bool functional, std::string note) const {
    if (functional && unsupported_ == Unsupported::kSilent) {
        Answer a;
        // The note is kept although nothing is sent, so the reason for the silence is not lost.
        a.note = std::move(note) + ", no answer";
        return a;
    }
    return negative(sid, nrc, std::move(note));
}

// An ECU that needs time says so with NRC 0x78 before its answer; a request that it leaves
// unanswered gets no 0x78 either.
Answer ObdServices::handle(std::span<const uint8_t> request, bool functional, int64_t t_ms) {
    Answer a = answer(request, functional, t_ms);
    if (!a.send) {
        return a;
    }
    for (const ResponsePending& p : ecu_.response_pending) {
        // The whole request has to match, length included: an entry for 01 0C does not apply to 01
        // 0C 0D. The first matching entry wins, and negative answers are announced in this way
        // too.
        if (std::equal(p.request.begin(), p.request.end(), request.begin(), request.end())) {
            a.pending = p.count;
            a.pending_gap_ms = p.delay_ms;
            const std::string note = std::to_string(p.count) + " x response pending, " +
                                     std::to_string(p.delay_ms) + " ms apart";
            a.note = a.note.empty() ? note : a.note + ", " + note;
            break;
        }
    }
    return a;
}

Answer ObdServices::answer(std::span<const uint8_t> request, bool functional, int64_t t_ms) {
    // The service methods rely on this check: they take the service byte as given and compute
    // size() - 1.
    if (request.empty()) {
        return {};
    }
    const uint8_t sid = request[0];
    switch (sid) {
        case kSidCurrentData:
            return current_data(request, functional, t_ms);
        case kSidStoredDtc:
            return dtc_list(sid, kStored, request, functional);
        case kSidPendingDtc:
            return dtc_list(sid, kPending, request, functional);
        case kSidPermanentDtc:
            return dtc_list(sid, kPermanent, request, functional);
        case kSidClearDtc:
            return clear_dtcs(request, functional);
        case kSidVehicleInfo:
            return vehicle_info(request, functional);
        default:
            return unsupported(sid, kNrcServiceNotSupported, functional,
                               "unsupported service " + hex2(sid));
    }
}

// Service 0x01 takes one to six PIDs; the answer carries every PID the ECU knows, each
// followed by its data bytes.
Answer ObdServices::current_data(std::span<const uint8_t> req, bool functional, int64_t t_ms) {
    if (req.size() < 2 || req.size() > 7) {
        return unsupported(kSidCurrentData, kNrcIncorrectLength, functional,
                           "service 0x01 with " + std::to_string(req.size() - 1) + " PIDs");
    }
    Answer a;
    a.message.push_back(kSidCurrentData + kPositiveOffset);
    // The default, which add_pid() replaces when a PID has a delay of its own. With several such
    // PIDs the last one in the request sets the delay of the whole answer.
    a.delay_ms = ecu_.answer_delay_ms;
    bool any = false;
    bool silent_pid = false;
    std::string unknown;
    for (size_t i = 1; i < req.size(); ++i) {
        const uint8_t pid = req[i];
        switch (add_pid(pid, t_ms, a)) {
            case PidPart::kData:
                any = true;
                break;
            case PidPart::kUnknown:
                unknown += " " + hex2(pid);
                break;
            case PidPart::kSilent:
                silent_pid = true;
                break;
            case PidPart::kNegative:
                // Alone it is answered negatively; among others it is left out.
                if (req.size() == 2) {
                    // at() finds the PID, because add_pid() reports kNegative only for a listed
                    // one.
                    const PidValue& p = ecu_.pids.at(pid);
                    Answer n = negative(kSidCurrentData, p.nrc,
                                        "PID " + hex2(pid) + " answers negatively");
                    // A negative delay means that none is set; 0 is a real value and answers at
                    // once.
                    if (p.delay_ms >= 0) {
                        n.delay_ms = p.delay_ms;
                    }
                    return n;
                }
                break;
        }
    }
    // Data from a single PID is enough for a positive answer, and the others are left out without
    // a word. With no data, a silent PID outweighs unknown ones, so even a physical request then
    // goes unanswered.
    if (any) {
        a.send = true;
        // IsoTpSender::start() refuses anything longer, and then nothing would be sent. The cut
        // may fall in the middle of a PID's data.
        if (a.message.size() > 4095) {
            a.message.resize(4095);
        }
        return a;
    }
    if (silent_pid) {
        Answer quiet;
        quiet.note = "PID never answers";
        return quiet;
    }
    return unsupported(kSidCurrentData, kNrcOutOfRange, functional, "unsupported PID" + unknown);
}

// Appends the PID and its data (a bitmap PID the scenario does not list: the derived bitmap)
// when it has some to send.
ObdServices::PidPart ObdServices::add_pid(uint8_t pid, int64_t t_ms, Answer& a) const {
    auto it = ecu_.pids.find(pid);
    if (it == ecu_.pids.end()) {
        // Only multiples of 0x20 can be bitmaps. One that the scenario lists itself never gets
        // here and is answered with the listed value.
        if (pid % 0x20 != 0 || !bitmap_supported(ecu_.pids, pid)) {
            return PidPart::kUnknown;
        }
        a.message.push_back(pid);
        put_be32(a.message, pid_bitmap(pid));
        return PidPart::kData;
    }
    const PidValue& p = it->second;
    // Both kinds return before anything is appended, so the caller can go on with the other PIDs
    // in the same message.
    if (p.kind == PidValue::Kind::kSilent) {
        return PidPart::kSilent;
    }
    if (p.kind == PidValue::Kind::kNegative) {
        return PidPart::kNegative;
    }
    if (p.delay_ms >= 0) {
        a.delay_ms = p.delay_ms;
    }
    a.message.push_back(pid);
    for (uint8_t b : pid_bytes(p, t_ms)) {
        a.message.push_back(b);
    }
    return PidPart::kData;
}

Answer ObdServices::dtc_list(uint8_t sid, DtcKind kind, std::span<const uint8_t> req,
                             bool functional) {
    const DtcList& list = ecu_.dtcs[kind];
    if (!list.supported) {
        return unsupported(sid, kNrcServiceNotSupported, functional,
                           "unsupported service " + hex2(sid));
    }
    if (req.size() != 1) {
        return unsupported(sid, kNrcIncorrectLength, functional, "request too long");
    }
    // A configured refusal is sent to functional requests as well, since it bypasses
    // unsupported(). A negative value means no refusal.
    if (list.nrc >= 0) {
        return negative(sid, static_cast<uint8_t>(list.nrc), "refused " + hex2(sid));
    }
    Answer a;
    a.send = true;
    a.delay_ms = ecu_.answer_delay_ms;
    // Only consecutive frames can show the break, so it takes at least three codes: 2 + 3 * 2 = 8
    // bytes no longer fit a single frame.
    a.broken_sequence = list.broken_sequence;
    a.message.push_back(static_cast<uint8_t>(sid + kPositiveOffset));
    // A count set in the scenario replaces the real one and may contradict the list: count 5 with
    // two codes announces 5 but sends four code bytes. An empty list without a set count sends 0.
    a.message.push_back(static_cast<uint8_t>(list.count >= 0 ? list.count : list.codes.size()));
    for (uint16_t code : list.codes) {
        a.message.push_back(static_cast<uint8_t>(code >> 8));
        a.message.push_back(static_cast<uint8_t>(code));
    }
    a.note = std::to_string(list.codes.size()) + " codes";
    if (a.broken_sequence) {
        a.note += ", sequence broken";
    }
    return a;
}

// An ECU that is busy answers NRC 0x78 to each of the first `busy_answers` requests and then
// clears; the count starts again for the next clearing.
Answer ObdServices::clear_dtcs(std::span<const uint8_t> req, bool functional) {
    const ClearBehaviour& c = ecu_.clear;
    if (!c.supported) {
        return unsupported(kSidClearDtc, kNrcServiceNotSupported, functional,
                           "unsupported service 0x04");
    }
    if (req.size() != 1) {
        return unsupported(kSidClearDtc, kNrcIncorrectLength, functional, "request too long");
    }
    if (c.nrc >= 0) {
        return negative(kSidClearDtc, static_cast<uint8_t>(c.nrc), "clearing refused");
    }
    // With two busy answers, the first two requests raise the counter to 1 and 2, and the third
    // clears and resets it. Requests turned down above do not count.
    if (busy_sent_ < c.busy_answers) {
        ++busy_sent_;
        return negative(
            kSidClearDtc, kNrcResponsePending,
            "busy " + std::to_string(busy_sent_) + " of " + std::to_string(c.busy_answers));
    }
    busy_sent_ = 0;
    Answer a;
    a.send = true;
    a.delay_ms = ecu_.answer_delay_ms;
    a.message = {kSidClearDtc + kPositiveOffset};
    // Clearing removes stored and pending codes; permanent ones stay until the fault is gone.
    if (c.clears_dtcs) {
        ecu_.dtcs[kStored].codes.clear();
        // Without this a count set in the scenario would still be announced after the codes are
        // gone; -1 makes dtc_list() count the list, which is now empty.
        ecu_.dtcs[kStored].count = -1;
        ecu_.dtcs[kPending].codes.clear();
        ecu_.dtcs[kPending].count = -1;
        a.note = "stored and pending codes cleared";
    } else {
        a.note = "codes kept";
    }
    return a;
}

Answer ObdServices::vehicle_info(std::span<const uint8_t> req, bool functional) {
    if (req.size() != 2) {
        return unsupported(kSidVehicleInfo, kNrcIncorrectLength, functional,
                           "service 0x09 needs one InfoType");
    }
    const uint8_t type = req[1];
    Answer a;
    a.delay_ms = ecu_.answer_delay_ms;
    a.message = {kSidVehicleInfo + kPositiveOffset, type};
    // InfoType bitmaps are always derived, even if the table has an entry for that number; PIDs
    // differ here, as a listed bitmap PID takes precedence.
    if (type % 0x20 == 0) {
        if (!bitmap_supported(ecu_.infotypes, type)) {
            return unsupported(kSidVehicleInfo, kNrcOutOfRange, functional,
                               "unsupported InfoType " + hex2(type));
        }
        put_be32(a.message, infotype_bitmap(type));
        a.send = true;
        return a;
    }
    auto it = ecu_.infotypes.find(type);
    if (it == ecu_.infotypes.end()) {
        return unsupported(kSidVehicleInfo, kNrcOutOfRange, functional,
                           "unsupported InfoType " + hex2(type));
    }
    // The listed bytes follow the echoed InfoType unchanged, so anything the tester expects in
    // front of the data must be part of the scenario's entry.
    a.message.reserve(2 + it->second.size());
    for (uint8_t b : it->second) {
        a.message.push_back(b);
    }
    a.send = true;
    return a;
}

}  // namespace ecu
