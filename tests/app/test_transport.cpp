// Transport tests: each case is a script of frames the ECU exchanges with the daemon, the
// answer the transport must hand over and the frames it must have put on the bus.

#include "app/link/transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "app/base/log_limit.h"
#include "test_engine_peer.h"
#include "transport_request.h"

namespace {

// One exchange with all its visible effects. Mode 1 runs on link 0 with 11-bit identifiers, mode 2
// on link 1 with 29-bit ones. The result is 0 for a positive answer, -2 for a negative one that is
// handed over, and -1 for a failure.
struct TransportCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores. The string must live as long as the table, as just the pointer is kept.
    const char* name;
    int mode;
    std::string request;
    std::vector<PeerStep> script;
    int result;
    std::string answer;             // expected output bytes (hex), compared on results 0/-2
    std::vector<std::string> sent;  // every frame the daemon wrote, in order
    std::string log;                // a line the transport must have logged, or ""
};

std::string hex_text(const uint8_t* data, std::size_t len) {
    std::string out;
    // Room for a space, two digits and the closing zero: {0x06, 0x41} gives "06", then " 41".
    char buf[4];
    for (std::size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof(buf), "%s%02X", i > 0 ? " " : "", data[i]);
        out += buf;
    }
    return out;
}

// Parses and prints the expected text again, so that it has the same case and spacing as hex_text
// gives for the real answer.
std::string normalised(std::string_view hex) {
    const auto bytes = hex_bytes(hex);
    return hex_text(bytes.data(), bytes.size());
}

// An answer to 09 02 of n bytes: 49 02, then bytes whose content is their own position
// (mod 256).
std::vector<uint8_t> counting_message(std::size_t n) {
    // n must be at least 2, because the first two bytes are overwritten below. The counting
    // content makes a lost, repeated or misplaced frame visible, as every byte behind it would
    // shift.
    std::vector<uint8_t> msg(n);
    for (std::size_t i = 0; i < n; ++i) {
        msg[i] = static_cast<uint8_t>(i);
    }
    msg[0] = 0x49;
    msg[1] = 0x02;
    return msg;
}

// Script: wait for the request, send the first frame, wait for the flow control, send
// the consecutive frames.
std::vector<PeerStep> segmented_answer(canid_t id, const std::vector<uint8_t>& msg) {
    // Meant for messages that need more than one frame: the script waits for a flow control
    // without looking at the number of frames, and a single-frame answer draws none.
    const auto frames = segment_message(id, msg);
    std::vector<PeerStep> script{expect_frame(), send_frame(frames[0]), expect_frame()};
    for (std::size_t i = 1; i < frames.size(); ++i) {
        script.push_back(send_frame(frames[i]));
    }
    return script;
}

// A length of 2, service 01 and PID 00, then fill bytes. The fill AA is the low byte of the
// padding that the TransportTable fixture sets.
const char* kProbe = "02 01 00 AA AA AA AA AA";
// 30 means "go on", the two zeros ask for all frames without a break or a minimum gap. It goes to
// 7E0, the request identifier of the ECU that answers as 7E8.
const char* kFlow11 = "7E0#30 00 00 AA AA AA AA AA";
const char* kProbeSent11 = "7DF#02 01 00 AA AA AA AA AA";

// Services 03, 07 and 0A take no PID, so the length is 1. Their positive answers begin with 43, 47
// and 4A, the service plus 0x40, which is how the cases below tell them apart.
const char* kStored = "01 03 AA AA AA AA AA AA";
const char* kStoredSent = "7DF#01 03 AA AA AA AA AA AA";
const char* kPendingReq = "01 07 AA AA AA AA AA AA";
const char* kPendingSent = "7DF#01 07 AA AA AA AA AA AA";
const char* kPermanentReq = "01 0A AA AA AA AA AA AA";
const char* kPermanentSent = "7DF#01 0A AA AA AA AA AA AA";
// The ECU's own stored answer: two codes, P0301 and P0420.
const char* kStoredAnswer = "06 43 02 03 01 04 20 AA";

// Frames a hostile or busy bus puts between a request and its answer: none of them may be
// taken for the answer, and the request still gets its own.
void add_matching_cases(std::vector<TransportCase>& cases) {
    // A frame with no data has no type byte to look at, so its length must be checked before
    // anything else is read.
    cases.push_back({"EmptyFrameIsNoAnswer",
                     1,
                     kStored,
                     {expect_frame(), send_frame(0x7E8, ""), send_frame(0x7E8, kStoredAnswer)},
                     0,
                     kStoredAnswer,
                     {kStoredSent},
                     "OBD2 WARN: frame skipped, frame without data"});
    // The byte 43 would be a service answer if it stood behind a length. As the first byte its
    // upper half is 4, and frame types end at 3.
    cases.push_back({"OneByteFrameIsNoAnswer",
                     1,
                     kPendingReq,
                     {expect_frame(), send_frame(0x7E8, "43"), send_frame(0x7E8, "02 47 00 AA")},
                     0,
                     "02 47 00 AA",
                     {kPendingSent},
                     "OBD2 WARN: frame skipped, unknown frame type"});
    // 43 answers service 03, but the request was 0A and needs 4A.
    cases.push_back({"AnswerOfAnotherServiceIsNoAnswer",
                     1,
                     kPermanentReq,
                     {expect_frame(), send_frame(0x7E8, "02 43 00"), send_frame(0x7E8, "02 4A 00")},
                     0,
                     "02 4A 00",
                     {kPermanentSent},
                     "OBD2 WARN: frame skipped, single frame answers another request"});
    // A complete and valid answer with two codes, but for 03. Taking it for 07 would report stored
    // codes as pending ones.
    cases.push_back({"StoredCodesAreNoPendingAnswer",
                     1,
                     kPendingReq,
                     {expect_frame(), send_frame(0x7E8, kStoredAnswer),
                      send_frame(0x7E8, "04 47 01 03 01 AA AA AA")},
                     0,
                     "04 47 01 03 01 AA AA AA",
                     {kPendingSent},
                     ""});
    // Sequence numbers B, C and D come from the tail of some earlier long answer. Without a first
    // frame there is no message to add them to.
    cases.push_back(
        {"LeftoverConsecutiveFramesAreNoAnswer",
         1,
         kStored,
         {expect_frame(), send_frame(0x7E8, "2B 01 02 03 04 05 06 07"),
          send_frame(0x7E8, "2C 01 02 03 04 05 06 07"),
          send_frame(0x7E8, "2D 01 02 03 04 05 06 07"), send_frame(0x7E8, kStoredAnswer)},
         0,
         kStoredAnswer,
         {kStoredSent},
         "OBD2 WARN: frame skipped, consecutive frame without its first frame"});
    // The upper half 3 marks a flow control, a frame the daemon sends and does not expect as an
    // answer.
    cases.push_back({"FlowControlFrameIsNoAnswer",
                     1,
                     kStored,
                     {expect_frame(), send_frame(0x7E8, "32 00 00 AA AA AA AA AA"),
                      send_frame(0x7E8, kStoredAnswer)},
                     0,
                     kStoredAnswer,
                     {kStoredSent},
                     "OBD2 WARN: frame skipped, flow control frame"});
    // A first frame announces more than 7 bytes, so it has to fill all 8; this one stops after 5.
    cases.push_back({"FirstFrameOnAShortFrameIsNoAnswer",
                     1,
                     kPendingReq,
                     {expect_frame(), send_frame(0x7E8, "10 0A 43 04 03"),
                      send_frame(0x7E8, "02 47 00 AA AA AA AA AA")},
                     0,
                     "02 47 00 AA AA AA AA AA",
                     {kPendingSent},
                     "OBD2 WARN: frame skipped, first frame shorter than 8 bytes"});
    // The service is checked in the first frame already, at its third byte. No flow control
    // appears in the expected frames, so the other message is not invited to go on.
    cases.push_back({"FirstFrameOfAnotherServiceIsNoAnswer",
                     1,
                     kPendingReq,
                     {expect_frame(), send_frame(0x7E8, "10 0A 43 04 03 01 04 20"),
                      send_frame(0x7E8, "02 47 00 AA AA AA AA AA")},
                     0,
                     "02 47 00 AA AA AA AA AA",
                     {kPendingSent},
                     "OBD2 WARN: frame skipped, first frame answers another request"});
    // Four bytes fit a single frame, which can carry 7, so a first frame with the length 004 is
    // malformed.
    cases.push_back(
        {"FirstFrameOfAShortMessageIsNoAnswer",
         1,
         kStored,
         {expect_frame(), send_frame(0x7E8, "10 04 43 01 03 01 AA AA"),
          send_frame(0x7E8, kStoredAnswer)},
         0,
         kStoredAnswer,
         {kStoredSent},
         "OBD2 WARN: frame skipped, first frame of a message that fits a single frame"});
    // Two ways a length can be wrong: 06 with 3 bytes behind it, and 08, which is more than the 7
    // bytes that can follow in a full frame.
    cases.push_back(
        {"SingleFrameLengthBeyondItsFrameIsNoAnswer",
         1,
         kStored,
         {expect_frame(), send_frame(0x7E8, "06 43 02 03"),
          send_frame(0x7E8, "08 43 02 03 01 04 20 55"), send_frame(0x7E8, kStoredAnswer)},
         0,
         kStoredAnswer,
         {kStoredSent},
         "OBD2 WARN: frame skipped, single frame length does not fit the frame"});
    // The byte after 7F names the refused service. Here it is 07 while 03 was asked, so the
    // refusal must not end this request with -2.
    cases.push_back({"NegativeAnswerForAnotherServiceIsNoAnswer",
                     1,
                     kStored,
                     {expect_frame(), send_frame(0x7E8, "03 7F 07 31 AA AA AA AA"),
                      send_frame(0x7E8, kStoredAnswer)},
                     0,
                     kStoredAnswer,
                     {kStoredSent},
                     "OBD2 WARN: frame skipped, negative answer for another service"});
    // Both answers are for service 01, so the service byte cannot separate them; the echoed PID
    // does, 0D against the 0C asked for.
    cases.push_back({"PidEchoMustMatch",
                     1,
                     "02 01 0C AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "03 41 0D 28 AA AA AA AA"),
                      send_frame(0x7E8, "04 41 0C 0B B8 AA AA AA")},
                     0,
                     "04 41 0C 0B B8 AA AA AA",
                     {"7DF#02 01 0C AA AA AA AA AA"},
                     "OBD2 WARN: frame skipped, single frame answers another request"});
    // "Response pending" is not the answer: the ECU sends it later, after the usual wait.
    cases.push_back({"ResponsePendingThenTheAnswer",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "03 7F 09 78 AA AA AA AA"),
                      send_frame(0x7E8, "03 7F 09 78 AA AA AA AA"),
                      send_frame(0x7E8, "10 08 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E8, "21 34 35 55 55 55 55 55")},
                     0,
                     "08 49 02 01 31 32 33 34 35",
                     {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                     "OBD2_INFO : response pending for SID 0x09, waiting for the answer"});
    // Clearing retries a busy ECU itself, so there "response pending" is handed over.
    cases.push_back({"ResponsePendingOnClearingIsHandedOver",
                     1,
                     "01 04 AA AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "03 7F 04 78 AA AA AA AA")},
                     -2,
                     "03 7F 04 78 AA AA AA AA",
                     {"7DF#01 04 AA AA AA AA AA AA"},
                     "OBD2 Negative Response: SID=0x04, NRC=0x78"});
    // A second ECU's frames inside the first one's segmented answer are not part of it.
    cases.push_back({"OtherEcuInsideASegmentedAnswer",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "10 0F 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E9, "10 0F 49 02 01 41 42 43"),
                      send_frame(0x7E9, "21 44 45 46 47 48 49 4A"),
                      send_frame(0x7E8, "21 34 35 36 37 38 39 41"),
                      send_frame(0x7E9, "22 4B 4C 55 55 55 55 55"),
                      send_frame(0x7E8, "22 42 43 55 55 55 55 55")},
                     0,
                     "0F 49 02 01 31 32 33 34 35 36 37 38 39 41 42 43",
                     {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                     "OBD2 WARN: frame skipped, first frame of another ECU"});
    // The message has 0A = 10 bytes, 6 in the first frame and 4 in the next; the three AA behind
    // them are dropped. The flow control goes to 7E1, which is 7E9 minus 8.
    cases.push_back({"SecondEcuLongAnswerFlowControlTo7E1",
                     1,
                     kStored,
                     {expect_frame(), send_frame(0x7E9, "10 0A 43 04 07 00 03 01"), expect_frame(),
                      send_frame(0x7E9, "21 04 20 01 71 AA AA AA")},
                     0,
                     "0A 43 04 07 00 03 01 04 20 01 71",
                     {kStoredSent, "7E1#30 00 00 AA AA AA AA AA"},
                     ""});
    // The number 7E8 is the same, but the extended flag makes it another identifier, so a
    // comparison of the lower bits alone would take the wrong frame.
    cases.push_back({"ExtendedFrameIsNoAnswerIn11BitMode",
                     1,
                     kStored,
                     {expect_frame(), send_frame(kEff | 0x7E8, "02 43 00 AA AA AA AA AA"),
                      send_frame(0x7E8, kStoredAnswer)},
                     0,
                     kStoredAnswer,
                     {kStoredSent},
                     ""});
}

// Two ECUs answering 09 02 at once: the engine's first frame, the daemon's flow control,
// then the second ECU's first frame (or its whole short answer) before the engine's
// consecutive frames. With or without "response pending" from both first, 1 ms or 700 ms
// after the request: the second ECU never ends the engine's answer.
void add_interleaving_cases(std::vector<TransportCase>& cases) {
    // One addressing mode with the identifiers of two ECUs and the two frames the daemon is
    // expected to send on it.
    struct Bus {
        const char* name;
        int mode;
        canid_t engine;
        canid_t second;
        const char* request_sent;
        const char* flow_control;
    };
    // The 29-bit texts begin with 98 because the extended flag 0x80000000 is part of the printed
    // identifier: 18DB33F1 is shown as 98DB33F1.
    const Bus buses[] = {
        {"11Bit", 1, kEcu11, 0x7E9, "7DF#02 09 02 AA AA AA AA AA", kFlow11},
        {"29Bit", 2, kEcu29, 0x18DAF118 | kEff, "98DB33F1#02 09 02 AA AA AA AA AA",
         "98DA10F1#30 00 00 AA AA AA AA AA"},
    };
    // Two buses, with or without pending, two delays and two lengths of the second answer make 16
    // cases that all expect the same engine answer.
    for (const Bus& bus : buses) {
        for (const bool pending : {false, true}) {
            // 700 ms lies beyond the 0.5 s after which a stray frame of the answering ECU itself
            // ends the exchange. The frames of another ECU must not fall under that limit.
            for (const int delay_ms : {1, 700}) {
                for (const bool second_long : {true, false}) {
                    std::vector<PeerStep> script{expect_frame()};
                    if (pending) {
                        script.push_back(send_frame(bus.engine, "03 7F 09 78 AA AA AA AA"));
                        script.push_back(send_frame(bus.second, "03 7F 09 78 AA AA AA AA"));
                    }
                    script.push_back(pause_ms(delay_ms));
                    script.push_back(send_frame(bus.engine, "10 14 49 02 01 31 32 33"));
                    script.push_back(expect_frame());
                    // Sent after the flow control, when the engine's answer is open. The long form
                    // is a first frame alone: the daemon sends no flow control for it, so nothing
                    // follows.
                    script.push_back(send_frame(bus.second, second_long
                                                                ? "10 14 49 02 01 57 30 4C"
                                                                : "06 49 02 01 57 30 4C AA"));
                    script.push_back(send_frame(bus.engine, "21 34 35 36 37 38 39 41"));
                    script.push_back(send_frame(bus.engine, "22 42 43 44 45 46 47 48"));
                    // The parts keep the names apart, for example
                    // "Interleaved11BitAfterPending700msSecondLong".
                    const std::string name = std::string("Interleaved") + bus.name +
                                             (pending ? "AfterPending" : "") +
                                             std::to_string(delay_ms) + "ms" +
                                             (second_long ? "SecondLong" : "SecondShort");
                    // Names must outlive the table; a deque keeps its elements in place.
                    static std::deque<std::string> names;
                    names.push_back(name);
                    // The length 14 is 20 bytes: 6 from the first frame and 7 from each of the two
                    // consecutive ones. No byte of the second ECU may appear among them.
                    cases.push_back(
                        {names.back().c_str(),
                         bus.mode,
                         "02 09 02 AA AA AA AA AA",
                         script,
                         0,
                         "14 49 02 01 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47 48",
                         {bus.request_sent, bus.flow_control},
                         ""});
                }
            }
        }
    }
}

std::vector<TransportCase> transport_cases() {
    std::vector<TransportCase> cases;
    // A single frame is handed over with its length byte and its fill byte 55, all 8 bytes of it,
    // and draws no flow control.
    cases.push_back({"ProbeAnsweredSingleFrame",
                     1,
                     kProbe,
                     {expect_frame(), send_frame(0x7E8, "06 41 00 BE 3F A8 13 55")},
                     0,
                     "06 41 00 BE 3F A8 13 55",
                     {kProbeSent11},
                     ""});
    // 6 + 7 + 7 = 20 message bytes, and with the length byte in front 21 bytes of output, which is
    // the total the log names.
    cases.push_back({"TwentyByteAnswerWithFlowControl",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "10 14 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E8, "21 34 35 36 37 38 39 41"),
                      send_frame(0x7E8, "22 42 43 44 45 46 47 48")},
                     0,
                     "14 49 02 01 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47 48",
                     {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                     " >>>>>>> Total Len: 21 <<<<<<<<"});
    // The flow control goes to the ECU that sent the first frame, so a second ECU's long
    // answer is not lost.
    cases.push_back({"AnswerFrom7E9FlowControlTo7E1",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E9, "10 08 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E9, "21 34 35 55 55 55 55 55")},
                     0,
                     "08 49 02 01 31 32 33 34 35",
                     {"7DF#02 09 02 AA AA AA AA AA", "7E1#30 00 00 AA AA AA AA AA"},
                     ""});
    // After sequence 1 comes 3, so 7 bytes are missing. The request fails with -1 rather than hand
    // over an answer with a hole.
    cases.push_back({"SequenceThreeWhenTwoExpected",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "10 14 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E8, "21 34 35 36 37 38 39 41"),
                      send_frame(0x7E8, "23 42 43 44 45 46 47 48")},
                     -1,
                     "",
                     {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                     "OBD2 unexpected sequence: got 0x03, expected 0x02"});
    // The refusal names the service that was asked, so it is the answer: -2, with the frame in the
    // output for the caller to read the code.
    cases.push_back({"NegativeAnswer",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "03 7F 09 31 55 55 55 55")},
                     -2,
                     "03 7F 09 31 55 55 55 55",
                     {"7DF#02 09 02 AA AA AA AA AA"},
                     "OBD2 Negative Response: SID=0x09, NRC=0x31"});
    // The wrong frames carry the tested kind of content, so it is the identifier that must keep
    // them out: 7DF is the request address, 7F0 lies just above the answer range 7E8 to 7EF, and
    // the error flag marks a bus report and not data.
    cases.push_back({"FramesOfOtherIdentifiersAndErrorFramesSkipped",
                     1,
                     kProbe,
                     {expect_frame(), send_frame(0x7DF, "02 01 00 00 00 00 00 00"),
                      send_frame(0x7F0, "06 41 00 00 00 00 00 00"),
                      send_frame(CAN_ERR_FLAG | 0x001, "00 00 00 00 00 00 00 00"),
                      send_frame(0x7E8, "06 41 00 BE 3F A8 13 55")},
                     0,
                     "06 41 00 BE 3F A8 13 55",
                     {kProbeSent11},
                     ""});
    // The frame has 3 bytes and so does the output; the buffer must not be reported as 8 bytes
    // long with leftovers behind the answer.
    cases.push_back({"ShortSingleFrameKeepsOnlyItsBytes",
                     1,
                     kProbe,
                     {expect_frame(), send_frame(0x7E8, "02 41 00")},
                     0,
                     "02 41 00",
                     {kProbeSent11},
                     ""});
    // The second length byte is missing, so the message size cannot be read. The frame is dropped
    // and the request goes on to the real answer.
    cases.push_back(
        {"FirstFrameWithoutLengthIsSkipped",
         1,
         kProbe,
         {expect_frame(), send_frame(0x7E8, "10"), send_frame(0x7E8, "06 41 00 BE 3F A8 13 55")},
         0,
         "06 41 00 BE 3F A8 13 55",
         {kProbeSent11},
         "OBD2 WARN: frame skipped, first frame shorter than 8 bytes"});
    // The length 09 is reached in small steps: 6 bytes, then 1 (34), then 2 (35 36). Counting 7
    // for each consecutive frame would end the message too early and with bytes that did not
    // arrive.
    cases.push_back({"ShortConsecutiveFrameCopiesOnlyWhatArrived",
                     1,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(0x7E8, "10 09 49 02 01 31 32 33"), expect_frame(),
                      send_frame(0x7E8, "21 34"), send_frame(0x7E8, "22 35 36")},
                     0,
                     "09 49 02 01 31 32 33 34 35 36",
                     {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                     ""});
    // The length 0A leaves 4 bytes for the consecutive frame, so its three bytes 55 are fill and
    // are cut off. The flow control swaps the addresses, 10 as target and F1 as source.
    cases.push_back({"ExtendedAddressing29Bit",
                     2,
                     "02 09 02 AA AA AA AA AA",
                     {expect_frame(), send_frame(kEcu29, "10 0A 49 02 01 31 32 33"), expect_frame(),
                      send_frame(kEcu29, "21 34 35 36 37 55 55 55")},
                     0,
                     "0A 49 02 01 31 32 33 34 35 36 37",
                     {"98DB33F1#02 09 02 AA AA AA AA AA", "98DA10F1#30 00 00 AA AA AA AA AA"},
                     ""});
    // The reverse of the extended frame in 11-bit mode. The ignored frame has other data bytes, so
    // taking it would show in the answer.
    cases.push_back({"StandardFrameIgnoredIn29BitMode",
                     2,
                     kProbe,
                     {expect_frame(), send_frame(0x7E8, "06 41 00 00 00 00 00 00"),
                      send_frame(kEcu29, "06 41 00 BE 3F A8 13 55")},
                     0,
                     "06 41 00 BE 3F A8 13 55",
                     {"98DB33F1#02 01 00 AA AA AA AA AA"},
                     ""});
    {
        // 17 consecutive frames: sequence numbers 1..F, then 0 and 1 again.
        const auto msg = counting_message(6 + 7 * 17);
        // The message is 6 + 7 * 17 = 125 bytes, so the output starts with 7D. The sequence number
        // has 4 bits: after F the sixteenth frame carries 0, and a receiver that expected 16 would
        // fail there.
        std::vector<uint8_t> expected{static_cast<uint8_t>(msg.size())};
        expected.insert(expected.end(), msg.begin(), msg.end());
        cases.push_back({"SequenceWrapsAfter2F",
                         1,
                         "02 09 02 AA AA AA AA AA",
                         segmented_answer(kEcu11, msg),
                         0,
                         hex_text(expected.data(), expected.size()),
                         {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                         ""});
    }
    {
        // 4095 is the largest value of the 12-bit length in a first frame. After its 6 bytes, 4089
        // remain: 584 full frames and one more with a single byte.
        const auto msg = counting_message(4095);
        // One byte cannot hold the length FFF, so the output begins with its low byte FF; the
        // caller has to go by the output length. Together that is 4096 bytes, which the answer
        // buffer must hold.
        std::vector<uint8_t> expected{0xFF};
        expected.insert(expected.end(), msg.begin(), msg.end());
        cases.push_back({"LongestMessage4095Bytes",
                         1,
                         "02 09 02 AA AA AA AA AA",
                         segmented_answer(kEcu11, msg),
                         0,
                         hex_text(expected.data(), expected.size()),
                         {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
                         " >>>>>>> Total Len: 4096 <<<<<<<<"});
    }
    add_matching_cases(cases);
    add_interleaving_cases(cases);
    return cases;
}

// Test names carry the case name; the parameter itself is not printed.
void PrintTo(const TransportCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs each row of the table with a set padding, so the fill bytes in the expected frames show
// where they come from.
class TransportTable : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override { g_can_padding = 0x1AA; }  // only the low 8 bits count
    // The padding is global and the tests further down count on 0 unless they set it themselves.
    void TearDown() override { g_can_padding = 0; }
};

// Checks all effects of one exchange: result, output, frames on the bus, script and log.
// Expectations and not assertions are used, so one failing check still shows the others.
TEST_P(TransportTable, AnswerAndFramesOnTheBus) {
    const TransportCase& c = GetParam();
    CanPeer peer(c.mode == 1 ? 0 : 1);
    peer.run(c.script);
    const RequestRun run = run_request(c.mode, c.request, kReqKindInfo, 12345);
    const std::string& log = run.out;
    peer.finish();

    EXPECT_EQ(run.rc, c.result);
    // On -1 there is no answer to compare; the content of the output is left open for that result.
    if (c.result == 0 || c.result == -2) {
        EXPECT_EQ(hex_text(run.answer.data(), run.answer_len), normalised(c.answer));
    }
    EXPECT_EQ(frame_texts(peer.sent_by_daemon()), c.sent);
    // Catches the case where the daemon sent fewer frames than the script waited for, or gave up
    // before the script ended.
    EXPECT_TRUE(peer.script_completed());
    // An empty text means that the row makes no statement about the log.
    if (!std::string(c.log).empty()) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 2000);
    }
}

// The row's own name replaces the running number that gtest would use, so a failure names its
// case.
INSTANTIATE_TEST_SUITE_P(Frames, TransportTable, ::testing::ValuesIn(transport_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, PrepareRequestFillsWithLowByteOfPadding) {
    g_can_padding = 0x155;
    std::array<uint8_t, kObdRequestSize> req{};
    EXPECT_EQ(prepare_request(req.data(), 2, 0x01, 0x0C), 1);
    EXPECT_EQ(hex_text(req.data(), req.size()), "02 01 0C 55 55 55 55 55");
    // A null buffer is refused with 0, where success gives 1.
    EXPECT_EQ(prepare_request(nullptr, 2, 0x01, 0x0C), 0);
    g_can_padding = 0;
}

TEST(Transport, RequestLengthOutsideTwoToEightIsRefusedWithoutTouchingTheBus) {
    CanPeer peer(0);
    // Nine bytes, so that the length 9 tried below still describes a real buffer and the refusal
    // is due to the limit.
    const auto request = hex_bytes("02 01 00 00 00 00 00 00 00");
    std::vector<uint8_t> out(kObdAnswerSize, 0);
    // The nearest values outside the range on both sides, 1 and 9, and 0.
    for (std::size_t len : {std::size_t{1}, std::size_t{9}, std::size_t{0}}) {
        // A value no answer here would produce, so that any write to the length shows.
        std::size_t out_len = 77;
        testing::internal::CaptureStdout();
        EXPECT_EQ(send_obd2_request(1, request.data(), len, out.data(), &out_len, kReqKindProbe),
                  -1);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Invalid OBD2 request length: " + std::to_string(len) + " bytes\n"),
                  std::string::npos);
        EXPECT_EQ(out_len, 77u) << "nothing was written, so the length stays";
    }
    peer.finish();
    // The refusal happens before the bus is used: after three calls the peer has seen no frame.
    EXPECT_TRUE(peer.sent_by_daemon().empty());
}

TEST(Transport, WriteFailureIsReported) {
    // No socket at all for the link entry.
    const WithoutSocket no_socket;
    const RequestRun run = run_request(1, kProbe, kReqKindProbe);
    EXPECT_EQ(run.rc, -1);
    // The reason behind the colon comes from the system, so just the fixed part is checked.
    EXPECT_NE(run.err.find("CAN write failed: "), std::string::npos);
}

TEST(Transport, StrayFrameDuringSegmentedAnswer) {
    // Before 0.5 s a single frame in the middle of a segmented answer is skipped ...
    {
        CanPeer peer(0);
        // The stray frame answers service 01 and comes from the same ECU, between its first frame
        // and its consecutive frame.
        peer.run({expect_frame(), send_frame(0x7E8, "10 08 49 02 01 31 32 33"), expect_frame(),
                  send_frame(0x7E8, "03 41 0D 20 00 00 00 00"),
                  send_frame(0x7E8, "21 34 35 55 55 55 55 55")});
        const RequestRun run = run_request(1, "02 09 02 00 00 00 00 00", kReqKindInfo);
        EXPECT_EQ(run.rc, 0);
        // 6 + 2 = 8 message bytes behind the length; nothing of the stray frame was added.
        EXPECT_EQ(hex_text(run.answer.data(), run.answer_len), "08 49 02 01 31 32 33 34 35");
    }
    // ... from 0.5 s after the request on it ends the exchange.
    {
        CanPeer peer(0);
        // The pause puts the same stray frame at about 600 ms, past the limit. The consecutive
        // frame behind it would complete the answer, and the result must still be -1.
        peer.run({expect_frame(), send_frame(0x7E8, "10 08 49 02 01 31 32 33"), expect_frame(),
                  pause_ms(600), send_frame(0x7E8, "03 41 0D 20 00 00 00 00"),
                  send_frame(0x7E8, "21 34 35 55 55 55 55 55")});
        const RequestRun run = run_request(1, "02 09 02 00 00 00 00 00", kReqKindInfo);
        EXPECT_EQ(run.rc, -1);
        // The failure comes after the 0.5 s but long before the 10 s that this kind of request may
        // wait, so it was the stray frame and not a timeout.
        EXPECT_GE(run.ms, 500);
        EXPECT_LT(run.ms, 2000);
    }
}

// The wait of 0.5 s for a stray frame of the sender counts from its latest "response
// pending", not from the request: an ECU that asked for time is not cut short for it.
TEST(Transport, StrayFrameLimitCountsFromResponsePending) {
    CanPeer peer(0);
    // The stray frame comes about 700 ms after the request but 300 ms after the pending answer.
    // Counted from the request it would end the exchange, counted from the pending answer it is
    // skipped.
    peer.run({expect_frame(), pause_ms(400), send_frame(0x7E8, "03 7F 09 78 AA AA AA AA"),
              pause_ms(300), send_frame(0x7E8, "10 08 49 02 01 31 32 33"), expect_frame(),
              send_frame(0x7E8, "03 41 0D 20 00 00 00 00"),
              send_frame(0x7E8, "21 34 35 55 55 55 55 55")});
    const RequestRun run = run_request(1, "02 09 02 00 00 00 00 00", kReqKindInfo);
    const std::string& log = run.out;
    peer.finish();
    EXPECT_EQ(run.rc, 0) << log.substr(0, 2000);
    EXPECT_EQ(hex_text(run.answer.data(), run.answer_len), "08 49 02 01 31 32 33 34 35");
}

// Like TransportCase, with the ECU the request is limited to and what the transport must report
// about the answering ECUs.
struct LimitedCase {
    const char* name;
    int mode;
    canid_t only_from;
    std::vector<PeerStep> script;
    int result;
    std::string answer;
    std::vector<std::string> sent;
    canid_t answered_by;
    std::vector<canid_t> others;
};

// In the first case the answer of 7E9 begins first and gets no flow control. In the second 7E8
// sends a refusal and an answer but is listed once. The third shows that a refusal of the chosen
// ECU ends the request with -2 even though another ECU had an answer. The last has no other ECU,
// so its list is empty.
std::vector<LimitedCase> limited_cases() {
    return {
        {"second ECU's long answer begins first",
         1,
         0x7E8,
         {expect_frame(), send_frame(0x7E9, "10 14 49 02 01 57 30 4C"),
          send_frame(0x7E8, "10 08 49 02 01 31 32 33"), expect_frame(),
          send_frame(0x7E8, "21 34 35 55 55 55 55 55")},
         0,
         "08 49 02 01 31 32 33 34 35",
         {"7DF#02 09 02 AA AA AA AA AA", kFlow11},
         0x7E8,
         {0x7E9}},
        {"second ECU's short answer and its negative answers are skipped",
         1,
         0x7E9,
         {expect_frame(), send_frame(0x7E8, "03 7F 09 31 AA AA AA AA"),
          send_frame(0x7E8, "06 49 02 01 31 32 33 AA"),
          send_frame(0x7E9, "06 49 02 01 57 30 4C AA")},
         0,
         "06 49 02 01 57 30 4C AA",
         {"7DF#02 09 02 AA AA AA AA AA"},
         0x7E9,
         {0x7E8}},
        {"the chosen ECU's negative answer is its answer",
         1,
         0x7E8,
         {expect_frame(), send_frame(0x7E9, "06 49 02 01 57 30 4C AA"),
          send_frame(0x7E8, "03 7F 09 31 AA AA AA AA")},
         -2,
         "03 7F 09 31 AA AA AA AA",
         {"7DF#02 09 02 AA AA AA AA AA"},
         0x7E8,
         {0x7E9}},
        {"29-bit, only the identifier asked for",
         2,
         kEcu29,
         {expect_frame(), send_frame(kEcu29, "10 08 49 02 01 31 32 33"), expect_frame(),
          send_frame(kEcu29, "21 34 35 55 55 55 55 55")},
         0,
         "08 49 02 01 31 32 33 34 35",
         {"98DB33F1#02 09 02 AA AA AA AA AA", "98DA10F1#30 00 00 AA AA AA AA AA"},
         kEcu29,
         {}},
    };
}

// A request limited to one ECU takes only its answer, whoever begins first, and tells which
// other ECUs began one; the flow control goes to that ECU alone.
TEST(Transport, RequestLimitedToOneEcu) {
    // The expected frames are written with AA as fill.
    g_can_padding = 0xAA;
    for (const LimitedCase& c : limited_cases()) {
        SCOPED_TRACE(c.name);
        CanPeer peer(c.mode == 1 ? 0 : 1);
        peer.run(c.script);
        // A new object per case, so identifiers reported for an earlier case cannot be counted
        // again.
        Obd2Source source;
        source.only_from = c.only_from;
        const RequestRun run =
            run_request(c.mode, "02 09 02 AA AA AA AA AA", kReqKindInfo, 0, &source);
        const std::string& log = run.out;
        peer.finish();
        EXPECT_EQ(run.rc, c.result) << log.substr(0, 2000);
        EXPECT_EQ(hex_text(run.answer.data(), run.answer_len), normalised(c.answer));
        EXPECT_EQ(frame_texts(peer.sent_by_daemon()), c.sent);
        EXPECT_EQ(source.answered_by, c.answered_by);
        // The global holds the same identifier as the source object, after a negative answer too.
        EXPECT_EQ(g_obd2_answer_id, c.answered_by);
        // Just the first other_answer_count elements are valid; the rest of the array is not part
        // of the result.
        EXPECT_EQ(std::vector<canid_t>(source.other_answers.begin(),
                                       source.other_answers.begin() + source.other_answer_count),
                  c.others);
        EXPECT_TRUE(peer.script_completed());
    }
    g_can_padding = 0;
}

TEST(Transport, WaitPerRequestKind) {
    for (int kind : {1, 4, 7}) {
        EXPECT_EQ(obd2_frame_wait_ms(kind), 10000) << kind;
    }
    // Kinds 0 and 3 are included to show that a number outside the long-wait group gets the short
    // wait.
    for (int kind : {2, 11, 12, 0, 3}) {
        EXPECT_EQ(obd2_frame_wait_ms(kind), 100) << kind;
    }
}

// A silent ECU: the request times out after the wait of its kind, measured.
class TransportTimeout : public ::testing::TestWithParam<int> {};

TEST_P(TransportTimeout, SilentEcuTimesOutAtTheBoundOfTheKind) {
    const int kind = GetParam();
    CanPeer peer(0);
    // The peer takes the request and stays silent, so nothing but the clock can end the call.
    peer.run({expect_frame()});
    const RequestRun run = run_request(1, kProbe, kind, 99);
    const long long ms = run.ms;
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.answer_len, 0u);
    EXPECT_NE(run.out.find("Timeout: No CAN frame received\n"), std::string::npos);
    // Taken from the function that the test above pins to 10000 and 100, so this test measures
    // whether the transport keeps to it.
    const long long bound = obd2_frame_wait_ms(kind);
    EXPECT_GE(ms, bound);
    EXPECT_LT(ms, bound + 2000) << "a loaded machine may be late, never much early";
}

// Kinds 1, 4 and 7 wait 10 s each, so this suite takes a little over 30 s when all is well.
INSTANTIATE_TEST_SUITE_P(Kinds, TransportTimeout, ::testing::Values(1, 2, 4, 7, 11, 12),
                         [](const auto& info) { return "Kind" + std::to_string(info.param); });

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The probe of a silent ECU, sent again and again: its REQUEST and timeout lines are
// logged the first time only; the answer ends the run with its count, and the next
// silence is logged in full again.
TEST(Transport, SameRequestUnansweredAgainIsLoggedOnce) {
    CanPeer peer(0);
    // Five requests: three without an answer, the fourth answered, the fifth silent again.
    peer.run({expect_frame(), expect_frame(), expect_frame(), expect_frame(),
              send_frame(0x7E8, "06 41 00 BE 3F A8 13 55"), expect_frame()});
    const auto request = hex_bytes(kProbe);
    std::vector<uint8_t> out(kObdAnswerSize, 0);
    std::size_t out_len = 0;
    // Sends the same bytes each time. That matters here, as a repeated request is what the log
    // shortens; the kind changes the wait and does not make it another request.
    auto send = [&](int kind) {
        return send_obd2_request(1, request.data(), request.size(), out.data(), &out_len, kind);
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(kReqKindProbe), -1);
    }
    // The answered one waits long, so that a slow peer still answers it in time.
    EXPECT_EQ(send(kReqKindInfo), 0);
    EXPECT_EQ(send(kReqKindProbe), -1);
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    EXPECT_EQ(peer.sent_by_daemon().size(), 5U);
    // Five requests but two lines: the first of the run and the one after its end. The answered
    // fourth request still belongs to the run, so its line is left out as well.
    EXPECT_EQ(count_of(log, "REQUEST [  2 ] [  1 ] [  0 ]"), 2U) << log;
    // The closing line reads "received, for the same request" and has no line break at that point,
    // so it is not counted here.
    EXPECT_EQ(count_of(log, "Timeout: No CAN frame received\n"), 2U) << log;
    EXPECT_EQ(count_of(log,
                       "OBD2_INFO : Timeout: No CAN frame received, for the same request, "
                       "ended after 3 times in "),
              1U)
        << log;
    // The end follows the answer's frame line; the second run is logged after it.
    const auto answer = log.find("response : [ 06 ] [ 41 ]");
    const auto ended = log.find("ended after 3 times");
    EXPECT_LT(answer, ended) << log;
    // The last occurrence is the one of the fifth request; looking for the first would find the
    // line that started the run.
    EXPECT_LT(ended, log.rfind("REQUEST [  2 ] [  1 ] [  0 ]")) << log;
    EXPECT_LT(ended, log.rfind("Timeout: No CAN frame received\n")) << log;
}

// What the transport prints for an exchange, byte for byte: the request, every frame read
// (all eight data bytes, lower-case hex, then an empty line) and the steps of the answer.
TEST(Transport, ExchangeLogIsExactlyTheFramesAndSteps) {
    // The whole output is compared, so a changed space or an added line in the transport breaks
    // this test.
    struct LogCase {
        const char* name;
        std::vector<PeerStep> script;
        int result;
        std::string log;
    };
    // In the long answer the response length grows 14, 21, which is 1 + 6 + 7 and then 7 more, and
    // the expected sequence is the next one, so 2 is printed after frame 21. The flow control has
    // no line. The short refusal has 4 data bytes and is printed with 8, the missing ones as 00.
    const std::vector<LogCase> cases{
        {"segmented answer",
         {expect_frame(), send_frame(0x7E8, "10 14 49 02 01 AB CD EF"), expect_frame(),
          send_frame(0x7E8, "21 F0 0F 9A 5B 6C 7D 8E"),
          send_frame(0x7E8, "22 42 43 44 45 46 47 FF")},
         0,
         "REQUEST [  2 ] [  9 ] [  2 ] [ aa ] [ aa ] [ aa ] [ aa ] [ aa ] \n"
         "response : [ 10 ] [ 14 ] [ 49 ] [ 02 ] [ 01 ] [ ab ] [ cd ] [ ef ] \n\n"
         " >>>>>>> Total Len: 21 <<<<<<<<\n"
         "response : [ 21 ] [ f0 ] [ 0f ] [ 9a ] [ 5b ] [ 6c ] [ 7d ] [ 8e ] \n\n"
         "---------: response len : 14 copy len : 7 | expected seq : 2 | Total len : 21\n"
         "response : [ 22 ] [ 42 ] [ 43 ] [ 44 ] [ 45 ] [ 46 ] [ 47 ] [ ff ] \n\n"
         "---------: response len : 21 copy len : 7 | expected seq : 3 | Total len : 21\n"},
        {"short negative answer",
         {expect_frame(), send_frame(0x7E8, "03 7F 09 31")},
         -2,
         "REQUEST [  2 ] [  9 ] [  2 ] [ aa ] [ aa ] [ aa ] [ aa ] [ aa ] \n"
         "response : [ 03 ] [ 7f ] [ 09 ] [ 31 ] [ 00 ] [ 00 ] [ 00 ] [ 00 ] \n\n"
         "OBD2 Negative Response: SID=0x09, NRC=0x31\n"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        CanPeer peer(0);
        peer.run(c.script);
        const RequestRun run = run_request(1, "02 09 02 AA AA AA AA AA", kReqKindInfo);
        peer.finish();
        EXPECT_EQ(run.rc, c.result);
        EXPECT_EQ(run.out, c.log);
        EXPECT_TRUE(peer.script_completed());
    }
}

// A link whose other end goes away (the bus daemon gone) ends the request at once with
// the read failure, whether frames of the answer were still queued or not: the 10 s wait
// of the request is not spent.
TEST(Transport, LinkGoneDuringTheAnswerFailsAtOnce) {
    // The first text is sent as the reply to the request; any further ones follow once the flow
    // control has been taken.
    struct GoneCase {
        const char* name;
        std::vector<std::string> frames;  // sent before the ECU's end is closed
    };
    const std::vector<GoneCase> cases{
        {"before any answer", {}},
        {"after the first frame", {"10 14 49 02 01 31 32 33"}},
        {"with consecutive frames queued", {"10 14 49 02 01 31 32 33", "21 34 35 36 37 38 39 41"}},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        forget_repeats();  // each case logs its failure in full
        int sv[2];
        // This socket type keeps each write as one record, as a CAN socket does with frames, and
        // gives the reader an end of stream when the other end closes.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0) << std::strerror(errno);
        // Mode 1 uses link 0, so its socket is swapped for one end of the pair and put back after
        // the request.
        const int saved = can_cfg[0].sock;
        can_cfg[0].sock = sv[0];
        std::thread ecu([&] {
            auto take = [&] {
                // A limited wait, so the thread ends and can be joined even if the daemon does not
                // write.
                pollfd p{sv[1], POLLIN, 0};
                can_frame f{};
                return poll(&p, 1, CanPeer::kRecvTimeoutMs) == 1 &&
                       read(sv[1], &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
            };
            bool ok = take();  // the request
            // Stops at the first step that fails, and the check below then reports it.
            for (std::size_t i = 0; ok && i < c.frames.size(); ++i) {
                const can_frame f = make_frame(0x7E8, c.frames[i]);
                ok = write(sv[1], &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
                // Waiting for the flow control makes sure the daemon has taken the first frame
                // before the next one is queued or the socket closed.
                if (ok && i == 0) {
                    ok = take();  // the flow control
                }
            }
            EXPECT_TRUE(ok);
            // This is the event under test. It also happens after a failed step, so the daemon's
            // side is not left waiting.
            close(sv[1]);
        });
        const RequestRun run = run_request(1, "02 09 02 AA AA AA AA AA", kReqKindInfo);
        // Joined before the socket is restored and closed, because the thread uses sv and c by
        // reference.
        ecu.join();
        can_cfg[0].sock = saved;
        close(sv[0]);
        EXPECT_EQ(run.rc, -1);
        EXPECT_NE(run.err.find("CAN read failed: end of stream on socket " + std::to_string(sv[0]) +
                               "\n"),
                  std::string::npos)
            << run.err;
        // Less than 5 s, half of what the request may wait, is enough to tell the read failure
        // from a timeout.
        EXPECT_LT(run.ms, obd2_frame_wait_ms(kReqKindInfo) / 2);
    }
}

// Frames left on the bus by an earlier exchange (a second ECU's late answer, the rest of
// a cut-short answer) are dropped before the request goes out.
TEST(Transport, QueuedFramesAreDroppedBeforeTheRequest) {
    g_can_padding = 0xAA;
    CanPeer peer(0);
    // This frame is a valid answer to the very request sent below. If it stayed queued, the old
    // codes would be reported as the new result.
    ASSERT_TRUE(peer.inject(make_frame(0x7E8, kStoredAnswer)));
    // The rest of an earlier segmented answer, with sequence 4.
    ASSERT_TRUE(peer.inject(make_frame(0x7E8, "24 01 02 03 04 05 06 07")));
    peer.run({expect_frame(), send_frame(0x7E8, "02 43 00 AA AA AA AA AA")});
    const RequestRun run = run_request(1, kStored, kReqKindDtc);
    peer.finish();
    EXPECT_EQ(run.rc, 0);
    // The new answer says zero codes, which cannot be mistaken for the two codes of the dropped
    // one.
    EXPECT_EQ(hex_text(run.answer.data(), run.answer_len), "02 43 00 AA AA AA AA AA");
    EXPECT_NE(run.out.find("OBD2 WARN: 2 queued frames dropped before the request\n"),
              std::string::npos);
    g_can_padding = 0;
}

// One answer has one deadline, counted from the request: an ECU that starts its answer
// again and again does not hold the request. Without it every first frame would be
// answered with a flow control for as long as the ECU goes on.
TEST(Transport, FirstFramesOverAndOverDoNotHoldTheRequest) {
    CanPeer peer(0);
    std::vector<PeerStep> script{expect_frame()};
    constexpr int kFirstFrames = 20;
    for (int i = 0; i < kFirstFrames; ++i) {
        // The content fits the request (41 0C), so none of these frames is skipped as foreign;
        // each one read starts the answer anew.
        script.push_back(send_frame(0x7E8, "10 14 41 0C 01 31 32 33"));
        // 20 frames 50 ms apart keep the bus busy for about a second, ten times the wait of this
        // request.
        script.push_back(pause_ms(50));
    }
    peer.run(script);
    EXPECT_EQ(run_request(1, "02 01 0C 00 00 00 00 00", kReqKindLive).rc, -1);
    peer.finish();
    const auto sent = peer.sent_by_daemon();
    // The request itself is a sent frame, so an empty list would mean that nothing was tested; the
    // bound below would hold for it all the same.
    ASSERT_FALSE(sent.empty());
    // The request and the flow controls of the first frames read before its 100 ms ran out.
    EXPECT_LT(sent.size(), static_cast<std::size_t>(kFirstFrames) / 2);
}

}  // namespace
