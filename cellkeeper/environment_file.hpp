// The device's settings file, /etc/default/zeva-cellkeeper: read by the service's unit
// (EnvironmentFile=-) and by the poweroff hook, which runs in the service manager's final stage
// where no unit environment exists and must still find the board's UART.
//
// The hook honours only BMS_UART and BMS_BAUD, and only in the plain forms that the service
// manager reads the same way: KEY=VALUE lines, blanks around the key, the "=" and the value
// ignored, a value either bare or wholly inside one pair of single or double quotes. Lines
// starting with "#" or ";" are comments; a line ending in a backslash goes on in the next one
// (for the service manager too), and is ignored here unless it sets an honoured key, where it is
// rejected like any value holding a backslash or a stray quote. A later line wins over an
// earlier one. Pure parsing, no I/O.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ck {

inline constexpr std::string_view kEnvironmentFile = "/etc/default/zeva-cellkeeper";

struct EnvironmentFile {
    std::optional<std::string> uart;  // BMS_UART
    std::optional<std::string> baud;  // BMS_BAUD
    // One text for each line that sets an honoured key in a form not understood: the key and
    // the line number. Such a line is left out.
    std::vector<std::string> rejected;
};

EnvironmentFile parse_environment_file(std::string_view text);

// The same reading for any set of keys: the plain value of each key the text sets (the later
// line wins), and a text for each line of one of them in a form not understood.
struct EnvironmentValues {
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> rejected;
};

EnvironmentValues environment_values(std::string_view text,
                                     const std::vector<std::string_view>& keys);

}  // namespace ck
