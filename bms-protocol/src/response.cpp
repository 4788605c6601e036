// Decoding of the data of well-formed response frames into records.
#include "bms/response.hpp"

#include "bms/frame.hpp"

namespace bms {

// Turns a checked frame into a typed record, choosing the record by the command byte and reading
// multi-byte fields high byte first. Nothing here checks bounds, so callers must have matched the
// frame's length to its command beforehand.
std::uint16_t read_be16(std::span<const std::uint8_t> frame, std::size_t offset) {
    return static_cast<std::uint16_t>((frame[offset] << 8) | frame[offset + 1]);
}

namespace {

Telemetry decode_telemetry(std::span<const std::uint8_t> f) {
    Telemetry t;
    for (std::size_t i = 0; i < t.cells_mv.size(); ++i)
        t.cells_mv[i] = read_be16(f, 15 + 2 * i);
    t.voltage_mv = read_be16(f, 3);
    // Reinterprets the 16 bits as two's complement: 0xFA24 becomes -1500, a discharge current.
    t.current_ma = static_cast<std::int16_t>(read_be16(f, 5));
    t.remain_capacity_mah = read_be16(f, 7);
    // Widened to 32 bits before the shift, so that bytes 9 and 10 land in the upper half.
    t.work_state = (std::uint32_t{read_be16(f, 9)} << 16) | read_be16(f, 11);
    t.charge_count = read_be16(f, 13);
    // The raw byte is offset by 45 to allow negative values: 70 means 25 degrees, 40 means -5.
    t.temperature_c = static_cast<std::int16_t>(f[27] - 45);
    t.soc = f[28];
    t.soh = f[29];
    return t;
}

}  // namespace

Response decode_data(std::span<const std::uint8_t> frame) {
    const std::uint8_t command = frame[1];
    switch (static_cast<Command>(command)) {
        case Command::ReqVersion:
            return Version{frame[3], frame[4]};
        case Command::ReqTelemetry:
            return decode_telemetry(frame);
        case Command::ReqPowerStatus:
            return PowerStatus{frame[3]};
        case Command::ReqPowerKeyState:
            return PowerKeyState{frame[3] != 0};
        case Command::Panel10aOff:
        case Command::Panel10aOn:
        case Command::AckShutdown:
        case Command::RequestShutdown:
        case Command::SetPowerKey:
            break;
    }
    // The parser admits only the nine known codes; the rest are acknowledgements.
    return Ack{command, frame[3] != 0};
}

}  // namespace bms
