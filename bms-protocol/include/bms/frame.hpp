// Frame format and command codes of the battery board.
//
// Every frame, both directions: 0xA0, command code, total length (5..31), data, checksum.
// The checksum is the low 8 bits of the sum of every preceding byte, header included.
// Requests are always 5 bytes with one argument byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bms {

inline constexpr std::uint8_t kHeader = 0xA0;
inline constexpr std::size_t kMinFrameLen = 5;
inline constexpr std::size_t kMaxFrameLen = 31;

enum class Command : std::uint8_t {
    ReqVersion = 0x01,
    ReqTelemetry = 0x02,
    ReqPowerStatus = 0x03,
    Panel10aOff = 0x11,
    Panel10aOn = 0x12,
    ReqPowerKeyState = 0x13,
    AckShutdown = 0x14,
    RequestShutdown = 0x31,
    SetPowerKey = 0xF1,
};

constexpr std::uint8_t code(Command c) {
    return static_cast<std::uint8_t>(c);
}

// A 5-byte request frame: the element of the frame channel.
using Frame = std::array<std::uint8_t, 5>;

// Low 8 bits of the wrapping sum of the bytes.
constexpr std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

// The request frame for a command code and its argument byte. Never fails, never allocates.
constexpr Frame encode(std::uint8_t command, std::uint8_t arg = 0) {
    Frame f{kHeader, command, 0x05, arg, 0};
    f[4] = checksum(std::span<const std::uint8_t>(f.data(), 4));
    return f;
}
constexpr Frame encode(Command command, std::uint8_t arg = 0) {
    return encode(code(command), arg);
}

// Length of the board's response to a command: 6, 31 or 5; nullopt for an unknown code.
std::optional<std::size_t> response_length(std::uint8_t command);

// The command's name as printed in log fields ("ReqTelemetry"); nullopt for an unknown code.
std::optional<std::string_view> command_name(std::uint8_t command);
inline std::string_view command_name(Command c) {
    return *command_name(code(c));
}

}  // namespace bms
