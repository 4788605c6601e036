// Service configuration fuzzer: BMS_UART, BMS_BAUD and the numeric parser behind them.
//
// The input gives the two raw values (either may be unset; like environment values they end at
// the first NUL). Properties, each against a plain restatement of the rule:
//   - the UTF-8 check accepts exactly the well-formed sequences (no overlong forms, surrogates
//     or code points above U+10FFFF);
//   - BMS_UART is kept when set and valid UTF-8 (an empty one too), else "/dev/ttyLP3";
//   - BMS_BAUD is an optional "+" and ASCII digits whose value fits 32 bits, else 115200;
//   - the 32- and 64-bit parsers accept the same texts up to their own maximum.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config.hpp"
#include "reference.hpp"

namespace {

using fuzz::reference_number;
using fuzz::reference_utf8;

// A value as the environment holds it: up to its first NUL.
std::optional<std::string> env_value(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    std::string s = in.ConsumeRandomLengthString(64);
    return s.substr(0, s.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto uart = env_value(in);
    const auto baud = env_value(in);

    for (const auto& v : {uart, baud}) {
        if (!v) continue;
        FUZZ_CHECK(ck::is_valid_text(*v) == reference_utf8(*v), fuzz::hex(*v));
        const auto r32 = reference_number(*v, UINT32_MAX);
        const auto r64 = reference_number(*v, UINT64_MAX);
        FUZZ_CHECK(ck::parse_u32(*v) == r32, "parse_u32 " + fuzz::hex(*v));
        FUZZ_CHECK(ck::parse_u64(*v) == r64, "parse_u64 " + fuzz::hex(*v));
    }

    const ck::Config c =
        ck::config_from(uart ? uart->c_str() : nullptr, baud ? baud->c_str() : nullptr);
    const std::string want_uart = uart && reference_utf8(*uart) ? *uart : "/dev/ttyLP3";
    FUZZ_CHECK(c.uart == want_uart, "uart " + fuzz::hex(c.uart));
    std::uint32_t want_baud = 115200;
    if (baud && reference_utf8(*baud)) {
        if (auto b = reference_number(*baud, UINT32_MAX))
            want_baud = static_cast<std::uint32_t>(*b);
    }
    FUZZ_CHECK(c.baud == want_baud,
               "baud " + std::to_string(c.baud) + " for " + fuzz::hex(baud.value_or("")));
    return 0;
}
