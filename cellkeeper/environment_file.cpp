/*
 * Reads KEY=VALUE text line by line and keeps only the values of the keys the caller asks for.
 * environment_values() skips comments and lines without "=", then hands what follows the first "="
 * to plain_value(), which returns the text or refuses it. A refused line goes into rejected with
 * its line number and leaves a value set by an earlier line in place. parse_environment_file()
 * runs the same reading for two fixed keys and copies the results into named fields.
 */
#include "environment_file.hpp"

#include <algorithm>

namespace ck {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool continues(std::string_view line) {
    return !line.empty() && line.back() == '\\';
}

// The value of a plain assignment, or nothing when the service manager could read it otherwise.
std::optional<std::string> plain_value(std::string_view raw) {
    std::string_view v = trim(raw);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        const char quote = v.front();
        // A lone quote is both front and back, so the size is tested first; otherwise it would
        // pass as a closed pair and v.size() - 2 would wrap around.
        if (v.size() < 2 || v.back() != quote) return std::nullopt;
        v = v.substr(1, v.size() - 2);
    }
    if (v.find_first_of("\\\"'") != std::string_view::npos) return std::nullopt;
    return std::string(v);
}

}  // namespace

EnvironmentValues environment_values(std::string_view text,
                                     const std::vector<std::string_view>& keys) {
    EnvironmentValues file;
    std::size_t number = 0;
    bool continued = false;  // the previous line ended in a backslash
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);

        const bool part_of_previous = continued;
        // Set before any of the skips below, so that a comment or an unknown key ending in a
        // backslash still marks the next line as its continuation.
        continued = continues(line);
        const std::string_view body = trim(line);
        if (body.empty() || body.front() == '#' || body.front() == ';') continue;
        const auto eq = body.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(body.substr(0, eq));
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        auto value = plain_value(body.substr(eq + 1));
        if (part_of_previous || continued || !value) {
            file.rejected.push_back(std::string(key) + "（第 " + std::to_string(number) + " 行）");
            continue;
        }
        file.values.insert_or_assign(std::string(key), std::move(*value));
    }
    return file;
}

EnvironmentFile parse_environment_file(std::string_view text) {
    EnvironmentValues read = environment_values(text, {"BMS_UART", "BMS_BAUD"});
    EnvironmentFile file;
    if (auto it = read.values.find("BMS_UART"); it != read.values.end()) file.uart = it->second;
    if (auto it = read.values.find("BMS_BAUD"); it != read.values.end()) file.baud = it->second;
    file.rejected = std::move(read.rejected);
    return file;
}

}  // namespace ck
