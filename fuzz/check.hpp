// Failure reporting of the fuzzers: a broken property prints where and what, then aborts, which
// libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, std::string_view what) {
    std::fprintf(stderr, "%s:%d: property broken: %.*s\n", file, line,
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

// "a0 02 05"
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string hex(std::string_view text) {
    return hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()));
}

}  // namespace fuzz

// The message is built only when the condition fails.
#define FUZZ_CHECK(cond, what)                                                              \
    do {                                                                                    \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, std::string(#cond) + " — " + (what)); \
    } while (0)
