// The fixed files of the station, as the front end reads and writes them. Every
// path of the front end is named here; the pages take a StationPaths so that the
// tests can point them at a temporary folder.
#pragma once

#include <string>

inline constexpr char CONFIG_PATH[] = "/opt/tevra/configs/config.json";
inline constexpr char ECU_INFO_PATH[] = "/opt/tevra/configs/ecu_info.json";
inline constexpr char VERSION_PATH[] = "/opt/tevra/configs/version.json";
inline constexpr char CREDENTIALS_PATH[] = "/opt/tevra/configs/log.json";
// One folder per vehicle make, holding {code}.pdf and Wire.pdf.
inline constexpr char DTC_DOCS_DIR[] = "/opt/tevra/configs/dtc";

struct StationPaths {
    std::string config = CONFIG_PATH;
    std::string ecu_info = ECU_INFO_PATH;
    std::string version = VERSION_PATH;
    std::string credentials = CREDENTIALS_PATH;
    std::string dtc_docs = DTC_DOCS_DIR;
};
