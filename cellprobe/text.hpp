// UTF-8 helpers of the tool: validation, lossy decoding, padding by characters, environment.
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

// `s` followed by spaces up to `width` characters (code points, not bytes or columns).
std::string pad_right(std::string_view s, std::size_t width);

// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// The variable's value when it is set and valid UTF-8, else `fallback`.
std::string env_or(const char* name, std::string_view fallback);

}  // namespace cellprobe
