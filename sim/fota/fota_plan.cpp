/*
 * Turns a command payload into a command number, and that number together with the running
 * scenario into a list of wire texts with delays. The main loop calls command_of first and passes
 * a valid number on to plan_replies, which picks the plan of that command. Delays are relative to
 * the previous reply, so the order of the list matters.
 */
#include "sim/fota/fota_plan.h"

#include "common/json_text.h"

namespace fota {
namespace {

// "cmd" and "status" lead every reply.
ojson reply_head(int command, int status) {
    ojson r = ojson::object();
    r["cmd"] = command;
    r["status"] = status;
    return r;
}

std::vector<PlannedReply> check_replies(const CheckPlan& c) {
    if (c.silent) {
        return {};
    }
    ojson r = reply_head(kCmdCheck, c.status);
    if (c.cur_ver) {
        r["cur_ver"] = *c.cur_ver;
    }
    if (c.new_ver) {
        r["new_ver"] = *c.new_ver;
    }
    if (c.chang) {
        r["chang"] = *c.chang;
    }
    return {{c.delay_ms, to_wire(r)}};
}

// Walks the series by the number of progress replies sent so far: at each count the stall
// and the failure are looked at before the next progress reply.
std::vector<PlannedReply> download_replies(const DownloadPlan& d) {
    // Without amounts there is a single progress reply whatever steps says, so a stall or failure
    // set after two or more is not reached.
    const int steps = d.omit_amounts ? 1 : d.steps;
    std::vector<PlannedReply> out;
    for (int sent = 0;; ++sent) {
        int64_t delay = d.interval_ms;
        // The stall comes before the failure: without stall_ms it ends the series and suppresses a
        // failure due at the same count, with stall_ms it delays that failure. The pause replaces
        // interval_ms and is not added to it.
        if (d.stall_after && *d.stall_after == sent) {
            if (!d.stall_ms) {
                break;
            }
            delay = *d.stall_ms;
        }
        // Looked at before the end of the series, so with steps 8 and fail_after 8 the failure
        // still follows the full amount.
        if (d.fail_after && *d.fail_after == sent) {
            out.push_back({delay, to_wire(reply_head(kCmdDownload, d.fail_status))});
            break;
        }
        if (sent == steps) {
            break;
        }
        ojson r = reply_head(kCmdDownload, d.status);
        if (!d.omit_amounts) {
            // With total_dw 10 and 4 steps, dw_per runs 2, 5, 7, 10.
            const int k = sent + 1;
            // The last step is total_dw itself; the others round down.
            r["dw_per"] = k == steps ? d.total_dw : d.total_dw * k / steps;
            r["total_dw"] = d.total_dw;
        }
        out.push_back({delay, to_wire(r)});
    }
    return out;
}

std::vector<PlannedReply> simple_reply(int command, const SimplePlan& p) {
    return {{p.delay_ms, to_wire(reply_head(command, p.status))}};
}

}  // namespace

std::vector<PlannedReply> plan_replies(const Scenario& s, int command) {
    switch (command) {
        case kCmdCheck:
            return check_replies(s.check);
        case kCmdDownload:
            return download_replies(s.download);
        case kCmdInstall:
            return simple_reply(kCmdInstall, s.install);
        case kCmdDiscard:
            return simple_reply(kCmdDiscard, s.discard);
        default:
            return {};
    }
}

int command_of(const std::string& payload, std::string& why) {
    if (std::string fault = json_bounds_fault(payload, kCommandLimits); !fault.empty()) {
        why = std::move(fault);
        return kCmdNone;
    }
    ojson msg;
    try {
        msg = ojson::parse(payload);
    } catch (const ojson::parse_error&) {
        why = "not JSON";
        return kCmdNone;
    }
    if (!msg.is_object()) {
        why = "not a JSON object";
        return kCmdNone;
    }
    auto typ = msg.find("TYP");
    if (typ == msg.end()) {
        why = "no TYP";
        return kCmdNone;
    }
    // Only a JSON integer counts: 4.0 and "4" are refused.
    if (!typ->is_number_integer() || typ->get<int64_t>() != kUpdateTyp) {
        why = "TYP " + to_wire(*typ) + " is not an update command";
        return kCmdNone;
    }
    auto cmd = msg.find("CMD");
    if (cmd == msg.end()) {
        why = "no CMD";
        return kCmdNone;
    }
    if (cmd->is_number_integer()) {
        const int64_t n = cmd->get<int64_t>();
        // Compared in 64 bits before narrowing; cast to int first, 4294967297 would typically turn
        // into 1 and pass as a check.
        if (n >= kCmdCheck && n <= kCmdDiscard) {
            return static_cast<int>(n);
        }
    }
    why = "unknown CMD " + to_wire(*cmd);
    return kCmdNone;
}

std::string state_ok_text(const std::string& name, bool ready) {
    ojson st = ojson::object();
    st["ok"] = true;
    st["scenario"] = name;
    // The main loop passes true when the subscription is confirmed and false after a scenario
    // change; the key is then left out, not sent as false.
    if (ready) {
        st["ready"] = true;
    }
    return to_wire(st);
}

std::string state_error_text(const std::string& why) {
    ojson st = ojson::object();
    st["ok"] = false;
    st["error"] = why;
    return to_wire(st);
}

}  // namespace fota
