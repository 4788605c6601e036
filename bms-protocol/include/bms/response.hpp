// Response records of the battery board: one record per well-formed response frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

namespace bms {

// Response to ReqVersion: frame bytes 3 and 4.
struct Version {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    bool operator==(const Version&) const = default;
};

// Response to ReqTelemetry; field names are the exported dictionary keys.
struct Telemetry {
    std::uint16_t voltage_mv = 0;
    std::int16_t current_ma = 0;  // positive while charging
    std::uint16_t remain_capacity_mah = 0;
    std::uint32_t work_state = 0;  // protection bits 0..23, alarm bits 24..31
    std::uint16_t charge_count = 0;
    std::array<std::uint16_t, 6> cells_mv{};
    std::int16_t temperature_c = 0;  // byte 27 minus 45
    std::uint8_t soc = 0;
    std::uint8_t soh = 0;
    bool operator==(const Telemetry&) const = default;
};

// Response to ReqPowerStatus: the status byte, kept whole.
struct PowerStatus {
    std::uint8_t bits = 0;
    bool operator==(const PowerStatus&) const = default;
};

namespace power_bit {
inline constexpr std::uint8_t kPvCharging = 1u << 7;
inline constexpr std::uint8_t kCharging24v = 1u << 6;
inline constexpr std::uint8_t kPanel10aOn = 1u << 5;
inline constexpr std::uint8_t kAux3aOn = 1u << 4;
inline constexpr std::uint8_t kBatteryPresent = 1u << 3;
inline constexpr std::uint8_t kPowerKeyEnabled = 1u << 1;
inline constexpr std::uint8_t kShuttingDown = 1u << 0;
}  // namespace power_bit

// Response to Panel10aOff, Panel10aOn, AckShutdown, RequestShutdown, SetPowerKey.
struct Ack {
    std::uint8_t command = 0;
    bool accepted = false;  // data byte not 0
    bool operator==(const Ack&) const = default;
};

// Response to ReqPowerKeyState.
struct PowerKeyState {
    bool shutdown_started = false;  // data byte not 0
    bool operator==(const PowerKeyState&) const = default;
};

using Response = std::variant<Version, Telemetry, PowerStatus, Ack, PowerKeyState>;

// Big-endian 16-bit read at offset and offset + 1.
std::uint16_t read_be16(std::span<const std::uint8_t> frame, std::size_t offset);

// Decodes the data of a frame that passed every check of the parser (header, length,
// checksum, known command, matching length). Cannot fail.
Response decode_data(std::span<const std::uint8_t> frame);

}  // namespace bms
