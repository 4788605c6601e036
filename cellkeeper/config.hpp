// Service configuration from the environment: BMS_UART and BMS_BAUD.
//
// Also the strict unsigned decimal parser shared by every numeric environment variable: an
// optional single leading "+", then one or more ASCII digits and nothing else; a value that does
// not fit the type fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ck {

inline constexpr std::string_view kDefaultUart = "/dev/ttyLP3";
inline constexpr std::uint32_t kDefaultBaud = 115200;

struct Config {
    std::string uart;
    std::uint32_t baud;
};

std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// True when text is well-formed UTF-8.
bool is_valid_text(std::string_view text);

// The configuration for the raw values of BMS_UART and BMS_BAUD (nullptr: unset). An unset or
// non-UTF-8 BMS_UART gives "/dev/ttyLP3" (an empty one is kept); an unset, non-UTF-8 or
// unparsable BMS_BAUD gives 115200.
Config config_from(const char* uart, const char* baud);

// config_from() over the process environment.
Config read_config();

}  // namespace ck
