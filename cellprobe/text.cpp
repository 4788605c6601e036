#include "text.hpp"

#include "runtime/utf8.hpp"

#include <cstdint>
#include <cstdlib>

namespace cellprobe {

namespace {

using runtime::utf8_sequence_length;

// Length of the invalid sequence at the start of `s` that one U+FFFD replaces: the lead byte
// and the continuation bytes that still form the beginning of a valid sequence.
std::size_t invalid_length(std::string_view s) {
    const auto c = static_cast<std::uint8_t>(s[0]);
    const std::size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xC2 && c <= 0xDF ? 2
                                                      : 1;
    std::size_t n = 1;
    while (n < need && n < s.size()) {
        const auto d = static_cast<std::uint8_t>(s[n]);
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (n == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
        ++n;
    }
    return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    return runtime::valid_utf8(s);
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        std::size_t n = utf8_sequence_length(s);
        if (n != 0) {
            out.append(s.substr(0, n));
        } else {
            n = invalid_length(s);
            out.append("\xEF\xBF\xBD");
        }
        s.remove_prefix(n);
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    for (std::size_t n = char_count(s); n < width; ++n)
        out.push_back(' ');
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::string(fallback);
    return v;
}

}  // namespace cellprobe
