/*
 * Turns two raw environment strings into a Config in which each bad baud or device value falls
 * back to its own default, so reading the configuration does not fail.
 */
#include "config.hpp"

#include "runtime/utf8.hpp"

#include <cstdlib>
#include <limits>

namespace ck {

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. For 32 bits
        // and a value of 429496729, a digit 5 gives the limit 429496729 and passes as 4294967295;
        // a digit 6 lowers the limit to 429496728 and fails.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

bool is_valid_text(std::string_view s) {
    return runtime::valid_utf8(s);
}

Config config_from(const char* uart, const char* baud) {
    Config c{std::string(kDefaultUart), kDefaultBaud};
    if (uart && is_valid_text(uart)) c.uart = uart;
    if (baud && is_valid_text(baud)) {
        if (auto b = parse_u32(baud)) c.baud = *b;
    }
    return c;
}

Config read_config() {
    return config_from(std::getenv("BMS_UART"), std::getenv("BMS_BAUD"));
}

}  // namespace ck
