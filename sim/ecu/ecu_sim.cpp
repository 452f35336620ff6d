/*
 * Turns incoming CAN frames into timed answers from one or more simulated ECUs. on_frame matches a
 * frame to its nodes and handle_request queues the answers, taken from the node's services or from
 * a recording, with their due times; run_due then hands due answers to the node's sender, which
 * appends frames to the caller's vector. Time comes in as now_us, so the caller has to call
 * on_time again by the moment deadline() gives. The silent flag gates both paths, and both apply
 * the schedule before they look at it.
 */
#include "sim/ecu/ecu_sim.h"

#include <algorithm>
#include <cstdio>

#include "sim/ecu/bytes_text.h"
#include "sim/ecu/replay.h"

namespace ecu {
namespace {

// Shortens answers in the log lines only; the message queued for sending keeps its full length.
constexpr size_t kLoggedMessageBytes = 64;

// The frame format is compared before the number, because standard 123 and extended 00000123 are
// different identifiers with equal low bits.
bool same_id(uint32_t frame_id, uint32_t id) {
    const bool eff = (frame_id & CAN_EFF_FLAG) != 0;
    if (eff != ((id & CAN_EFF_FLAG) != 0)) {
        return false;
    }
    const uint32_t mask = eff ? CAN_EFF_MASK : CAN_SFF_MASK;
    return (frame_id & mask) == (id & mask);
}

}  // namespace

// Prints the length code as received but shows at most the 8 bytes that data holds, so a larger
// code cannot cause a read past the array.
std::string format_frame(const can_frame& f) {
    const size_t n = std::min<size_t>(f.can_dlc, sizeof f.data);
    return id_text(f.can_id) + " [" + std::to_string(f.can_dlc) + "] " +
           bytes_text(f.data, n, sizeof f.data);
}

// Nodes are created in the order of scenario_.ecus; replay_request relies on this when it uses a
// node's position as its index in the recording. A negative fill in an ECU's entry selects the
// scenario's fill byte.
EcuSim::EcuSim(const Scenario& scenario, int64_t start_us, Log log)
    : scenario_(scenario), start_us_(start_us), log_(std::move(log)) {
    for (const EcuScenario& e : scenario_.ecus) {
        const EcuIds ids = ecu_ids(scenario_.addressing, e.address);
        const std::string name = "ECU " + id_text(ids.answer) + ": ";
        Log log_fn = log_;
        nodes_.push_back(
            Node{ids,
                 ObdServices(e, scenario_.unsupported),
                 IsoTpSender(
                     ids.answer, e.fill >= 0 ? static_cast<uint8_t>(e.fill) : scenario_.fill,
                     scenario_.fc_timeout_ms * 1000,
                     [log_fn, name](const std::string& s) { log_fn(name + s); },
                     e.first_cf_delay_ms * 1000),
                 {}});
    }
    silent_ = scenario_.start_silent;
    if (silent_) {
        log_("silent from the start");
    }
}

// Only the pointer is kept, so the recording must outlive this object. Once it is set,
// handle_request takes answers from the recording instead of the node's services.
EcuSim::EcuSim(Recording& recording, int64_t start_us, Log log)
    : EcuSim(recording.scenario(), start_us, std::move(log)) {
    recording_ = &recording;
}

std::vector<can_filter> EcuSim::filters() const {
    std::vector<can_filter> out;
    for (const Node& n : nodes_) {
        for (uint32_t id : {n.ids.functional, n.ids.physical}) {
            const bool eff = (id & CAN_EFF_FLAG) != 0;
            // With the EFF and RTR flags in the mask, a standard filter does not match an extended
            // frame with the same low bits, and remote frames do not match at all.
            can_filter f{id, (eff ? CAN_EFF_MASK : CAN_SFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG};
            bool dup = false;
            for (const can_filter& g : out) {
                dup = dup || (g.can_id == f.can_id && g.can_mask == f.can_mask);
            }
            // Nodes may share the functional identifier: two ECUs with one functional and two
            // physical identifiers give three filters, not four.
            if (!dup) {
                out.push_back(f);
            }
        }
    }
    return out;
}

void EcuSim::set_silent(bool silent, const std::string& why) {
    if (silent == silent_) {
        log_(std::string(silent ? "already silent" : "already answering") + " (" + why + ")");
        return;
    }
    silent_ = silent;
    // Queued answers and any transfer under way are dropped here, so nothing from before the
    // silence comes out after answering resumes.
    if (silent) {
        for (Node& n : nodes_) {
            n.pending.clear();
            n.sender.abort("the ECU went silent");
        }
        log_("silent (" + why + ")");
    } else {
        log_("answering again (" + why + ")");
    }
}

void EcuSim::log_frames(const char* dir, const std::vector<can_frame>& frames, size_t from) const {
    for (size_t i = from; i < frames.size(); ++i) {
        log_(std::string(dir) + " " + format_frame(frames[i]));
    }
}

// The schedule is applied first so that the frame meets the silent state valid at now_us, even if
// on_time has not run since that entry fell due. Frames already in out are left alone and not
// logged again.
void EcuSim::on_frame(const can_frame& f, int64_t now_us, std::vector<can_frame>& out) {
    const size_t first = out.size();
    apply_schedule(now_us);
    if ((f.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) != 0) {
        return;
    }
    Node* target = nullptr;
    bool functional = false;
    for (Node& n : nodes_) {
        if (same_id(f.can_id, n.ids.functional)) {
            functional = true;
        } else if (same_id(f.can_id, n.ids.physical)) {
            target = &n;
        }
    }
    if (!functional && target == nullptr) {
        return;  // someone else's traffic
    }
    if (silent_) {
        log_("rx " + format_frame(f) + " (silent, ignored)");
        return;
    }
    log_("rx " + format_frame(f));
    if (f.can_dlc < 1) {
        return;
    }
    // The high nibble of the first byte is the ISO-TP frame type; in a single frame the low nibble
    // is the length.
    const uint8_t pci = f.data[0] & 0xF0;
    if (pci == kPciFlowControl) {
        // Flow control concerns one node's running transfer, so it needs a physical identifier to
        // pick the sender.
        if (target != nullptr) {
            target->sender.on_flow_control(f, now_us, out);
        } else {
            log_("flow control on the functional identifier, ignored");
        }
    } else if (pci != kPciSingle) {
        log_("only single-frame requests are served, frame ignored");
    } else if (functional) {
        for (Node& n : nodes_) {
            handle_request(n, f, true, now_us);
        }
    } else {
        handle_request(*target, f, false, now_us);
    }
    // Lets an answer without delay leave in this same call instead of waiting for the next
    // on_time.
    run_due(now_us, out);
    log_frames("tx", out, first);
}

void EcuSim::handle_request(Node& node, const can_frame& f, bool functional, int64_t now_us) {
    const size_t len = f.data[0] & 0x0F;
    const std::string who = "ECU " + id_text(node.ids.answer) + ": ";
    // The length must be 1 to 7 and the frame must really carry it: length 2 needs at least 3
    // bytes, counting the first.
    if (len < 1 || len > 7 || f.can_dlc < len + 1) {
        log_(who + "single frame with length " + std::to_string(len) + " in " +
             std::to_string(f.can_dlc) + " bytes, ignored");
        return;
    }
    // Counts per node and before an answer is chosen, so a functional request to three nodes adds
    // three, even if none of them answers.
    ++requests_;
    if (recording_ != nullptr) {
        replay_request(node, std::span<const uint8_t>(f.data + 1, len), functional, now_us);
        return;
    }
    const int64_t t_ms = (now_us - start_us_) / 1000;
    Answer a = node.services.handle(std::span<const uint8_t>(f.data + 1, len), functional, t_ms);
    std::string line = who + "request " + bytes_text(f.data + 1, len, len) +
                       (functional ? " (functional)" : " (physical)") + " -> ";
    if (!a.send) {
        log_(line + "no answer" + (a.note.empty() ? "" : " (" + a.note + ")"));
        return;
    }
    line += bytes_text(a.message.data(), a.message.size(), kLoggedMessageBytes);
    if (a.delay_ms > 0) {
        line += " in " + std::to_string(a.delay_ms) + " ms";
    }
    if (!a.note.empty()) {
        line += " (" + a.note + ")";
    }
    log_(line);
    // Response-pending messages take the first slots and the real answer follows one gap after the
    // last. With a delay of 50 ms, two pending messages and a gap of 100 ms, they fall due at 50
    // and 150 ms and the answer at 250 ms.
    int64_t due_us = now_us + a.delay_ms * 1000;
    const uint8_t sid = f.data[1];
    for (int i = 0; i < a.pending; ++i) {
        node.pending.push_back(Pending{due_us, {kNegativeResponse, sid, kNrcResponsePending}});
        due_us += a.pending_gap_ms * 1000;
    }
    node.pending.push_back(Pending{due_us, std::move(a.message), a.broken_sequence});
}

void EcuSim::replay_request(Node& node, std::span<const uint8_t> request, bool functional,
                            int64_t now_us) {
    // Valid only because node is a reference to an element of nodes_, not to a copy.
    const size_t i = static_cast<size_t>(&node - nodes_.data());
    const Replayed replayed = recording_->next_answers(i, functional, request);
    const std::vector<TimedAnswer>& answers = replayed.answers;
    std::string line = "ECU " + id_text(node.ids.answer) + ": request " +
                       bytes_text(request.data(), request.size()) +
                       (functional ? " (functional)" : " (physical)") + " -> ";
    if (answers.empty()) {
        log_(line + "no answer (not in the log)");
        return;
    }
    for (size_t k = 0; k < answers.size(); ++k) {
        const TimedAnswer& a = answers[k];
        line += (k == 0 ? "" : ", ") +
                bytes_text(a.message.data(), a.message.size(), kLoggedMessageBytes) + " in " +
                std::to_string(a.offset_us / 1000) + " ms";
        // Offsets count from the arrival of this request: 25000 us is logged as 25 ms and falls
        // due at now_us + 25000.
        node.pending.push_back(Pending{now_us + a.offset_us, a.message});
    }
    log_(line + " (" + replayed.source + ")");
}

void EcuSim::run_due(int64_t now_us, std::vector<can_frame>& out) {
    for (Node& n : nodes_) {
        // The sender goes first, since finishing its current transfer here lets the next queued
        // answer start in the same call.
        n.sender.on_time(now_us, out);
        // Only the head of the queue is examined, so answers leave in the order queued; one that
        // falls due while the sender is busy waits for it.
        while (!n.sender.busy() && !n.pending.empty() && n.pending.front().due_us <= now_us) {
            const Pending& p = n.pending.front();
            if (!n.sender.start(p.message, now_us, out, p.broken_sequence)) {
                log_("ECU " + id_text(n.ids.answer) + ": answer could not be sent");
            }
            // p refers to the head, so it is removed only after start has used it. An answer that
            // could not be started is dropped too, which keeps it from blocking the queue.
            n.pending.pop_front();
        }
    }
}

// Computes the next entry's time without changing state. With entries at 1000 and 3000 ms and a
// period of 5000 ms, once both are used the next is 5000 + 1000 = 6000 ms after the start; without
// a positive period there is none.
std::optional<int64_t> EcuSim::next_schedule_us() const {
    if (scenario_.schedule.empty()) {
        return std::nullopt;
    }
    if (schedule_next_ >= scenario_.schedule.size()) {
        if (scenario_.schedule_period_ms <= 0) {
            return std::nullopt;
        }
        return start_us_ + ((schedule_cycle_ + 1) * scenario_.schedule_period_ms +
                            scenario_.schedule.front().at_ms) *
                               1000;
    }
    return start_us_ + (schedule_cycle_ * scenario_.schedule_period_ms +
                        scenario_.schedule[schedule_next_].at_ms) *
                           1000;
}

// Catches up on every entry that has fallen due, in order, so a late call ends in the state of the
// latest one. The position wraps to a new cycle only when that cycle's first entry is due,
// matching what next_schedule_us computed.
void EcuSim::apply_schedule(int64_t now_us) {
    for (;;) {
        std::optional<int64_t> due = next_schedule_us();
        if (!due || *due > now_us) {
            return;
        }
        if (schedule_next_ >= scenario_.schedule.size()) {
            schedule_next_ = 0;
            ++schedule_cycle_;
        }
        const ScheduleEntry& e = scenario_.schedule[schedule_next_++];
        // An entry that changes nothing is passed over without a log line. One that differs
        // overrides a state set by hand through set_silent.
        if (e.silent != silent_) {
            set_silent(e.silent, "schedule at " + std::to_string(e.at_ms) + " ms");
        }
    }
}

void EcuSim::on_time(int64_t now_us, std::vector<can_frame>& out) {
    const size_t first = out.size();
    apply_schedule(now_us);
    if (!silent_) {
        run_due(now_us, out);
    }
    log_frames("tx", out, first);
}

// Returns the earliest moment at which on_time has work, or nothing if no time is set. It may
// already lie in the past, so the caller must clamp the wait to zero.
std::optional<int64_t> EcuSim::deadline() const {
    std::optional<int64_t> best = next_schedule_us();
    auto take = [&best](int64_t t) {
        if (!best || t < *best) {
            best = t;
        }
    };
    if (silent_) {
        return best;
    }
    for (const Node& n : nodes_) {
        // While the sender has a deadline of its own the queue is left out, since an overdue
        // answer waiting behind a transfer would otherwise make the caller spin without waiting.
        if (auto d = n.sender.deadline()) {
            take(*d);
        } else if (!n.pending.empty()) {
            take(n.pending.front().due_us);
        }
    }
    return best;
}

}  // namespace ecu
