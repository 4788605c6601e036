// Command table of the battery board: response lengths and log names.
#include "bms/frame.hpp"

namespace bms {

// Maps a raw command byte to the total size of its answer and to its printable name. The parser
// compares the size with the received frame, header and checksum included, and reports an unknown
// command on nullopt. Both switches must cover the same codes, so a new Command needs a case in
// each.
std::optional<std::size_t> response_length(std::uint8_t command) {
    switch (static_cast<Command>(command)) {
        case Command::ReqVersion:
            return 6;
        case Command::ReqTelemetry:
            return 31;
        case Command::ReqPowerStatus:
        case Command::Panel10aOff:
        case Command::Panel10aOn:
        case Command::ReqPowerKeyState:
        case Command::AckShutdown:
        case Command::RequestShutdown:
        case Command::SetPowerKey:
            return 5;
    }
    return std::nullopt;
}

std::optional<std::string_view> command_name(std::uint8_t command) {
    switch (static_cast<Command>(command)) {
        case Command::ReqVersion:
            return "ReqVersion";
        case Command::ReqTelemetry:
            return "ReqTelemetry";
        case Command::ReqPowerStatus:
            return "ReqPowerStatus";
        case Command::Panel10aOff:
            return "Panel10aOff";
        case Command::Panel10aOn:
            return "Panel10aOn";
        case Command::ReqPowerKeyState:
            return "ReqPowerKeyState";
        case Command::AckShutdown:
            return "AckShutdown";
        case Command::RequestShutdown:
            return "RequestShutdown";
        case Command::SetPowerKey:
            return "SetPowerKey";
    }
    // Reached only for bytes outside the enum. The Command overload dereferences the result
    // unchecked, so an enumerator without a case above would break it.
    return std::nullopt;
}

}  // namespace bms
