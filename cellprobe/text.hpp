// UTF-8 helpers of the tool: validation, lossy decoding, padding by display width, environment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cellprobe {

bool valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view s);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// Terminal columns of valid UTF-8 text: East Asian wide and fullwidth characters (CJK, the
// status markers such as "✅") take two, combining marks and variation selectors none, the rest
// one.
std::size_t display_width(std::string_view s);

// `s` followed by spaces up to `width` terminal columns (display_width), so that columns of
// Chinese and ASCII labels line up.
std::string pad_right(std::string_view s, std::size_t width);

// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// The variable's value when it is set and valid UTF-8, else `fallback`.
std::string env_or(const char* name, std::string_view fallback);

}  // namespace cellprobe
