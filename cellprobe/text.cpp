/*
 * Decodes, measures and pads UTF-8 text for a terminal, and trims text and reads environment
 * variables. Decoding and measuring walk the text one sequence at a time with
 * utf8_sequence_length(), where 0 marks an invalid start. decode_lossy() then asks
 * invalid_length() how many bytes one replacement character stands for. display_width() looks each
 * code point up in two sorted range tables, and pad_right() builds on that width.
 */
#include "text.hpp"

#include "runtime/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace cellprobe {

namespace {

using runtime::utf8_sequence_length;

// Length of the invalid sequence at the start of `s` that one U+FFFD replaces: the lead byte
// and the continuation bytes that still form the beginning of a valid sequence.
std::size_t invalid_length(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; the loop in decode_lossy() sees to
    // that.
    const auto c = static_cast<std::uint8_t>(s[0]);
    // Bytes that cannot begin a sequence, such as a stray continuation byte, 0xC0 or 0xF5, get a
    // need of 1 and are replaced alone.
    const std::size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xC2 && c <= 0xDF ? 2
                                                      : 1;
    std::size_t n = 1;
    // For E4 B8 41 this stops at 41 with n = 2: one U+FFFD replaces the two bytes and the letter A
    // survives.
    while (n < need && n < s.size()) {
        const auto d = static_cast<std::uint8_t>(s[n]);
        std::uint8_t lo = 0x80, hi = 0xBF;
        // Some lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to
        // exclude surrogates, F4 to stay within U+10FFFF. ED A0 80 therefore breaks at once and
        // its bytes are replaced one by one.
        if (n == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
        ++n;
    }
    // At least 1, which guarantees that the loop in decode_lossy() moves on.
    return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    return runtime::valid_utf8(s);
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    // A starting size only: a single bad byte grows to the three bytes of U+FFFD.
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

namespace {

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};

// East Asian Wide and Fullwidth blocks (and the emoji presentation blocks terminals draw two
// columns wide), in ascending order.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column of their own.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// Finds the first range that begins after `c`; the one before it is the only candidate, which
// holds only while the table is ascending and free of overlaps. For 0x2616 the candidate is 0x2614
// to 0x2615, so the answer is false. The test against `b` covers characters below the first range.
bool in(const Range* b, const Range* e, char32_t c) {
    const Range* r =
        std::upper_bound(b, e, c, [](char32_t v, const Range& x) { return v < x.first; });
    return r != b && c <= (r - 1)->last;
}

}  // namespace

std::size_t display_width(std::string_view s) {
    std::size_t w = 0;
    while (!s.empty()) {
        std::size_t n = utf8_sequence_length(s);
        if (n == 0) {
            ++w;  // an invalid byte shows as one replacement character
            s.remove_prefix(1);
            continue;
        }
        const auto b0 = static_cast<std::uint8_t>(s[0]);
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. E9 9B BB
        // gives 0x9, 0x25B and finally 0x96FB, which lies in 0x4E00 to 0x9FFF and takes two
        // columns.
        char32_t c = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
        for (std::size_t i = 1; i < n; ++i)
            c = (c << 6) | (static_cast<std::uint8_t>(s[i]) & 0x3F);
        s.remove_prefix(n);
        if (in(std::begin(kZero), std::end(kZero), c)) continue;
        w += in(std::begin(kWide), std::end(kWide), c) ? 2 : 1;
    }
    return w;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    // Text that already fills the width comes back unchanged, not shortened.
    for (std::size_t n = display_width(s); n < width; ++n)
        out.push_back(' ');
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    // Returning here keeps the arithmetic below away from npos; past this point a last character
    // exists too.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    // The null test must come first, since a string_view cannot be made from a null pointer.
    if (v == nullptr || !valid_utf8(v)) return std::string(fallback);
    return v;
}

}  // namespace cellprobe
