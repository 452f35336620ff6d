// The bus's receive filtering against the kernel's rules for raw CAN sockets,
// and the candump lines of its log.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>

#include <vector>

#include "sim/vcan/vcan_filter.h"
#include "sim/vcan/vcan_log.h"

namespace {

// Used as a filter mask, this compares the 11 id bits and both the EFF and RTR flags. With filter
// id 0x7E8 it passes the data frame 0x7E8 but not CAN_RTR_FLAG | 0x7E8; a filter that wants remote
// frames has to carry CAN_RTR_FLAG in its id as well.
constexpr canid_t kSffRtr = CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG;

// One socket setup and one frame offered to it. Rows don't depend on each other, since the loop
// builds a new filter for each.
struct FilterCase {
    const char* why;
    // Each entry is {id, mask}, and a frame matches when both agree in the mask's bits: for
    // {0x7E8, 0x7F8}, 0x7EF & 0x7F8 is 0x7E8 and passes, while 0x7DF & 0x7F8 is 0x7D8 and does
    // not. CAN_INV_FILTER in the id reverses the result, so inverted with mask 0, where everything
    // matches, passes nothing. The same bit in the mask is CAN_ERR_FLAG and makes an error filter.
    // An empty list takes no data frames, unlike {0, 0}, which takes them all.
    std::vector<struct can_filter> filters;
    // Error classes wanted, apart from the filters. It is matched against error frames only:
    // CAN_ERR_MASK with no filters still gives 0 copies of 0x123.
    can_err_mask_t err_mask;
    // True when all filters must match instead of any one. 0x155 fits {0x100, 0x700} but not
    // {0x123, CAN_SFF_MASK}, so it is dropped when joined.
    bool join;
    // The id with its flag bits, as in can_frame.can_id. Without CAN_EFF_FLAG, 0x923 is a standard
    // frame whose id has a bit above the 11: cut to 0x7FF it becomes 0x123, which shows whether a
    // filter compares 11 or 29 bits.
    canid_t frame_id;
    // A count, not a yes or no: overlapping filters must still give 1, and the last row expects 2.
    int expected;  // copies received
};

// clang-format off
const FilterCase kFilterCases[] = {
    {"default filter passes a standard frame", {{0, 0}}, 0, false, 0x123, 1},
    {"default filter passes an extended frame", {{0, 0}}, 0, false, CAN_EFF_FLAG | 0x18DAF110, 1},
    {"default filter passes a remote frame", {{0, 0}}, 0, false, CAN_RTR_FLAG | 0x123, 1},
    {"default filter takes no error frames", {{0, 0}}, 0, false, CAN_ERR_FLAG | CAN_ERR_BUSOFF, 0},
    {"mask 0 ignores the id", {{0x123, 0}}, 0, false, 0x456, 1},
    {"11-bit mask without flags: match", {{0x7E8, CAN_SFF_MASK}}, 0, false, 0x7E8, 1},
    {"11-bit mask without flags: other id", {{0x7E8, CAN_SFF_MASK}}, 0, false, 0x7E9, 0},
    {"11-bit mask without flags also passes the extended id", {{0x7E8, CAN_SFF_MASK}}, 0, false,
     CAN_EFF_FLAG | 0x7E8, 1},
    {"11-bit mask without flags also passes the remote frame", {{0x7E8, CAN_SFF_MASK}}, 0, false,
     CAN_RTR_FLAG | 0x7E8, 1},
    {"range 7E8..7EF", {{0x7E8, 0x7F8}}, 0, false, 0x7EF, 1},
    {"range 7E8..7EF, below", {{0x7E8, 0x7F8}}, 0, false, 0x7DF, 0},
    {"EFF flag in the mask: standard only", {{0x7E8, CAN_SFF_MASK | CAN_EFF_FLAG}}, 0, false,
     CAN_EFF_FLAG | 0x7E8, 0},
    {"EFF flag in the mask: remote frame still passes", {{0x7E8, CAN_SFF_MASK | CAN_EFF_FLAG}}, 0,
     false, CAN_RTR_FLAG | 0x7E8, 1},
    {"EFF and RTR flags in the mask: data frame", {{0x7E8, kSffRtr}}, 0, false, 0x7E8, 1},
    // The daemon's 11-bit answer filter: 0x7E8..0x7EF as standard data frames only.
    {"answer filter: 0x7E9", {{0x7E8, 0x7F8 | CAN_EFF_FLAG | CAN_RTR_FLAG}}, 0, false, 0x7E9, 1},
    {"answer filter: 0x18DAF7E8 rejected", {{0x7E8, 0x7F8 | CAN_EFF_FLAG | CAN_RTR_FLAG}}, 0,
     false, CAN_EFF_FLAG | 0x18DAF7E8, 0},
    {"answer filter: 0x7E9 as extended rejected", {{0x7E8, 0x7F8 | CAN_EFF_FLAG | CAN_RTR_FLAG}},
     0, false, CAN_EFF_FLAG | 0x7E9, 0},
    {"answer filter: remote 0x7E9 rejected", {{0x7E8, 0x7F8 | CAN_EFF_FLAG | CAN_RTR_FLAG}}, 0,
     false, CAN_RTR_FLAG | 0x7E9, 0},
    {"EFF and RTR flags in the mask: remote frame rejected", {{0x7E8, kSffRtr}}, 0, false,
     CAN_RTR_FLAG | 0x7E8, 0},
    {"RTR in id and mask: remote frames only", {{CAN_RTR_FLAG | 0x7E8, kSffRtr}}, 0, false,
     CAN_RTR_FLAG | 0x7E8, 1},
    {"RTR in id and mask: data frame rejected", {{CAN_RTR_FLAG | 0x7E8, kSffRtr}}, 0, false, 0x7E8,
     0},
    {"29-bit filter: match", {{CAN_EFF_FLAG | 0x18DAF110, CAN_EFF_MASK | CAN_EFF_FLAG}}, 0, false,
     CAN_EFF_FLAG | 0x18DAF110, 1},
    {"29-bit filter: other id", {{CAN_EFF_FLAG | 0x18DAF110, CAN_EFF_MASK | CAN_EFF_FLAG}}, 0,
     false, CAN_EFF_FLAG | 0x18DAF111, 0},
    {"29-bit filter: standard frame with the low bits", {{CAN_EFF_FLAG | 0x110,
     CAN_EFF_MASK | CAN_EFF_FLAG}}, 0, false, 0x110, 0},
    // A standard-id filter with the EFF flag in its mask compares 11 bits only,
    // even when the mask has the 29-bit width.
    {"standard id, 29-bit mask with EFF: only 11 bits count", {{0x123,
     CAN_EFF_MASK | CAN_EFF_FLAG}}, 0, false, 0x923, 1},
    {"standard id, 29-bit mask without EFF: all 29 bits count", {{0x123, CAN_EFF_MASK}}, 0, false,
     0x923, 0},
    {"inverted: the id itself is rejected", {{CAN_INV_FILTER | 0x7DF, CAN_SFF_MASK}}, 0, false,
     0x7DF, 0},
    {"inverted: another id passes", {{CAN_INV_FILTER | 0x7DF, CAN_SFF_MASK}}, 0, false, 0x7E8, 1},
    {"inverted: no error frames", {{CAN_INV_FILTER | 0x7DF, CAN_SFF_MASK}}, 0, false,
     CAN_ERR_FLAG | CAN_ERR_CRTL, 0},
    {"inverted with EFF in the mask: extended id with same bits passes",
     {{CAN_INV_FILTER | 0x123, CAN_SFF_MASK | CAN_EFF_FLAG}}, 0, false, CAN_EFF_FLAG | 0x123, 1},
    {"inverted with mask 0 passes nothing", {{CAN_INV_FILTER | 0x123, 0}}, 0, false, 0x456, 0},
    {"two overlapping filters: one copy", {{0x100, 0x700}, {0x123, CAN_SFF_MASK}}, 0, false, 0x123,
     1},
    {"two filters: second alone", {{0x100, 0x700}, {0x7E8, CAN_SFF_MASK}}, 0, false, 0x7E8, 1},
    {"joined: both match", {{0x100, 0x700}, {0x123, CAN_SFF_MASK}}, 0, true, 0x123, 1},
    {"joined: only one matches", {{0x100, 0x700}, {0x123, CAN_SFF_MASK}}, 0, true, 0x155, 0},
    {"joined, single filter behaves as not joined", {{0x123, CAN_SFF_MASK}}, 0, true, 0x123, 1},
    {"no filters: no data frames", {}, 0, false, 0x123, 0},
    {"no filters, error mask: error frame", {}, CAN_ERR_MASK, false, CAN_ERR_FLAG | CAN_ERR_ACK, 1},
    {"error mask selects the class", {{0, 0}}, CAN_ERR_BUSOFF, false,
     CAN_ERR_FLAG | CAN_ERR_BUSOFF, 1},
    {"error mask: other class", {{0, 0}}, CAN_ERR_BUSOFF, false, CAN_ERR_FLAG | CAN_ERR_CRTL, 0},
    {"error mask does not let data through without a filter", {}, CAN_ERR_MASK, false, 0x123, 0},
    {"ERR flag in a filter's mask makes it an error filter", {{0, CAN_ERR_FLAG | CAN_ERR_CRTL}}, 0,
     false, CAN_ERR_FLAG | CAN_ERR_CRTL, 1},
    {"error-class filter takes no data frames", {{0, CAN_ERR_FLAG | CAN_ERR_CRTL}}, 0, false, 0x000,
     0},
    {"error filter and error mask: one copy", {{0, CAN_ERR_FLAG | CAN_ERR_MASK}}, CAN_ERR_MASK,
     false, CAN_ERR_FLAG | CAN_ERR_CRTL, 1},
    // With joined filters the kernel passes a copy for each match from the
    // filter count on; the error mask registration adds one.
    {"joined: error filter and error mask give two copies", {{0, CAN_ERR_FLAG | CAN_ERR_MASK}},
     CAN_ERR_MASK, true, CAN_ERR_FLAG | CAN_ERR_CRTL, 2},
};
// clang-format on

TEST(VcanFilter, KernelMatchingRule) {
    for (const FilterCase& c : kFilterCases) {
        // For the rows without filters, data() may be null with a size of 0, so the count alone
        // has to decide whether the pointer is read.
        const vcan::SocketFilter f =
            vcan::make_socket_filter(c.filters.data(), c.filters.size(), c.err_mask, c.join);
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(vcan::deliveries(f, c.frame_id), c.expected)
            << c.why << " (frame id 0x" << std::hex << c.frame_id << ")";
    }
}

TEST(VcanFilter, FreshSocketPassesAllDataFrames) {
    const vcan::SocketFilter f = vcan::default_socket_filter();
    // The lowest and highest standard ids, the highest extended one and a remote frame. The u
    // suffixes keep the list to one type, without which it would not compile.
    for (canid_t id : {0x000u, 0x7FFu, CAN_EFF_FLAG | CAN_EFF_MASK, CAN_RTR_FLAG | 0x7DFu}) {
        EXPECT_EQ(vcan::deliveries(f, id), 1) << std::hex << id;
    }
    // This frame has every error class bit set, so a default error mask with even one class
    // enabled would deliver it.
    EXPECT_EQ(vcan::deliveries(f, CAN_ERR_FLAG | CAN_ERR_MASK), 0);
}

// The length comes from data, so callers pass at most 8 bytes. For a remote frame only the count
// matters: {0, 0} asks for length 2 and is logged as R2.
struct can_frame make_frame(canid_t id, std::vector<uint8_t> data, uint8_t len8_dlc = 0) {
    struct can_frame f {};
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < CAN_MAX_DLEN; ++i) {
        f.data[i] = data[i];
    }
    // The raw DLC of a classic frame, which has a meaning only when len is 8.
    f.len8_dlc = len8_dlc;
    return f;
}

// Standard ids take 3 hex digits and extended ones 8, without the EFF flag; an error frame keeps
// its flag, hence 20000004. The _C suffix needs a length of 8, so the 3-byte frame with the same
// raw DLC has none.
TEST(VcanLog, CandumpFrameText) {
    struct Case {
        struct can_frame frame;
        const char* expected;
    };
    const Case cases[] = {
        {make_frame(0x7DF, {0x02, 0x01, 0x00, 0, 0, 0, 0, 0}), "7DF#0201000000000000"},
        {make_frame(CAN_EFF_FLAG | 0x18DAF110, {0x03, 0x41, 0x0C, 0xAB}), "18DAF110#03410CAB"},
        {make_frame(0x123, {}), "123#"},
        {make_frame(0x005, {0xFF}), "005#FF"},
        {make_frame(CAN_RTR_FLAG | 0x123, {}), "123#R"},
        {make_frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x1ABCDEF0, {0, 0}), "1ABCDEF0#R2"},
        {make_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 4, 0, 0, 0, 0, 0, 0}),
         "20000004#0004000000000000"},
        {make_frame(0x7E8, {1, 2, 3, 4, 5, 6, 7, 8}, 0xC), "7E8#0102030405060708_C"},
        {make_frame(0x7E8, {1, 2, 3}, 0xC), "7E8#010203"},
    };
    for (const Case& c : cases) {
        // The expected texts all differ, so a failure shows its row without a label.
        EXPECT_EQ(vcan::candump_frame_text(c.frame), c.expected);
    }
}

TEST(VcanLog, CandumpLogLine) {
    const struct can_frame f = make_frame(0x7DF, {0x02, 0x01, 0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(vcan::candump_log_line({1700000000, 123456}, "can0", 4, f),
              "(1700000000.123456) can0 7DF#0201000000000000");
    // Both parts of the time are padded with zeros, so 1 microsecond reads .000001 and not .1. The
    // name is aligned right: can0 in a width of 6 gets two more spaces before it.
    EXPECT_EQ(vcan::candump_log_line({5, 1}, "can0", 6, f),
              "(0000000005.000001)   can0 7DF#0201000000000000");
    // A name longer than the width, and a time past ten digits, are written whole.
    EXPECT_EQ(vcan::candump_log_line({12345678901, 999999}, "vcan10", 4, f),
              "(12345678901.999999) vcan10 7DF#0201000000000000");
    // Appended after what the buffer holds.
    std::string out = "x";
    // The line ends with the frame text; a newline is left to the caller.
    vcan::append_candump_log_line(out, {0, 0}, "can1", 4, f);
    EXPECT_EQ(out, "x(0000000000.000000) can1 7DF#0201000000000000");
}

}  // namespace
