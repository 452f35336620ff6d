#pragma once

// The description of every diagnostic trouble code the DTC page can show, in the wording
// of the generic SAE J2012 definitions. A held code whose standard meaning is not known for
// certain (manufacturer codes among them) reads kDtcNoDescription, so the operator opens the
// code's document instead of trusting a guess. Built into the program; looked up exactly.

#include <cstddef>
#include <span>
#include <string_view>

struct DtcInfo {
    std::string_view code;         // "P0301": letter and four characters
    std::string_view description;  // UTF-8
};

// Every entry, in the order of the table's data files.
std::span<const DtcInfo> DTC_INFO_MAP();

// Shown for a code the table does not hold or cannot state.
inline constexpr std::string_view kDtcNoDescription = "Please refer DTC Document";

// The description of code (case-sensitive, no trimming), or kDtcNoDescription.
std::string_view dtc_description(std::string_view code);
