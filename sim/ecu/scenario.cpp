#include "sim/ecu/scenario.h"

#include <linux/can.h>

#include <cctype>
#include <string_view>

#include "sim/ecu/bytes_text.h"

namespace ecu {

std::optional<uint16_t> parse_dtc(const std::string& text) {
    static constexpr std::string_view kLetters = "PCBU";
    std::string digits = text;
    unsigned top = 0;
    if (text.size() == 5) {
        size_t letter = kLetters.find(static_cast<char>(std::toupper(text[0])));
        if (letter == std::string_view::npos) {
            return std::nullopt;
        }
        top = static_cast<unsigned>(letter);
        digits = text.substr(1);
        if (hex_digit(digits[0]) < 0 || hex_digit(digits[0]) > 3) {
            return std::nullopt;
        }
    } else if (text.size() != 4) {
        return std::nullopt;
    }
    unsigned val = 0;
    for (char ch : digits) {
        int d = hex_digit(ch);
        if (d < 0) {
            return std::nullopt;
        }
        val = val * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint16_t>((top << 14) | val);
}

EcuIds ecu_ids(Addressing addressing, int address) {
    if (addressing == Addressing::k11Bit) {
        return {0x7DF, static_cast<uint32_t>(0x7E0 + address),
                static_cast<uint32_t>(0x7E8 + address)};
    }
    const uint32_t a = static_cast<uint32_t>(address) & 0xFFu;
    return {0x18DB33F1u | CAN_EFF_FLAG, (0x18DA00F1u | (a << 8)) | CAN_EFF_FLAG,
            (0x18DAF100u | a) | CAN_EFF_FLAG};
}

}  // namespace ecu
