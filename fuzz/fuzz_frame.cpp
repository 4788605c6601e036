// Frame parser and response record fuzzer.
//
// The input is parsed as one frame as it stands, and again after its header, length byte and
// checksum have been set right (so that most inputs reach the record decoding). Properties:
//   - the result follows the parser's checks in their order: the error that comes back is the
//     first check that fails, with the payload taken from the frame;
//   - an accepted frame is a known command with its response length and a good checksum (or the
//     power-status checksum less 0x60), and its record holds exactly the frame's data bytes;
//   - every error has its text form: the variant name and decimal payload, ASCII only;
//   - a request frame built by encode() parses as the record of its code (or as a length
//     mismatch for the two codes whose answers are longer).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "bms/response.hpp"
#include "check.hpp"

namespace {

namespace de = bms::decode_error;

std::uint16_t be16(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] * 256 + f[at + 1]);
}

// The record an accepted frame must give, from the frame's bytes.
void check_record(std::span<const std::uint8_t> f, const bms::Response& r) {
    const std::string frame = fuzz::hex(f);
    switch (f[1]) {
        case 0x01: {
            const auto* v = std::get_if<bms::Version>(&r);
            FUZZ_CHECK(v && v->first == f[3] && v->second == f[4], frame);
            break;
        }
        case 0x02: {
            const auto* t = std::get_if<bms::Telemetry>(&r);
            FUZZ_CHECK(t != nullptr, frame);
            FUZZ_CHECK(t->voltage_mv == be16(f, 3), frame);
            FUZZ_CHECK(static_cast<std::uint16_t>(t->current_ma) == be16(f, 5), frame);
            FUZZ_CHECK(t->remain_capacity_mah == be16(f, 7), frame);
            FUZZ_CHECK(t->work_state == (std::uint32_t{be16(f, 9)} << 16 | be16(f, 11)), frame);
            FUZZ_CHECK(t->charge_count == be16(f, 13), frame);
            for (std::size_t i = 0; i < 6; ++i)
                FUZZ_CHECK(t->cells_mv[i] == be16(f, 15 + 2 * i), frame);
            FUZZ_CHECK(t->temperature_c == int{f[27]} - 45, frame);
            FUZZ_CHECK(t->soc == f[28] && t->soh == f[29], frame);
            break;
        }
        case 0x03: {
            const auto* p = std::get_if<bms::PowerStatus>(&r);
            FUZZ_CHECK(p && p->bits == f[3], frame);
            break;
        }
        case 0x13: {
            const auto* k = std::get_if<bms::PowerKeyState>(&r);
            FUZZ_CHECK(k && k->shutdown_started == (f[3] != 0), frame);
            break;
        }
        default: {
            const auto* a = std::get_if<bms::Ack>(&r);
            FUZZ_CHECK(a && a->command == f[1] && a->accepted == (f[3] != 0), frame);
            break;
        }
    }
}

bool printable_ascii(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return !s.empty();
}

// Parses f and checks the result against the parser's rules.
void check_parse(std::span<const std::uint8_t> f) {
    const bms::Decoded result = bms::parse_frame(f);
    const std::string frame = fuzz::hex(f);
    const std::size_t n = f.size();

    if (const auto* e = std::get_if<bms::DecodeError>(&result)) {
        const std::string text = bms::to_string(*e);
        FUZZ_CHECK(printable_ascii(text), text);
        if (n < 5) {
            FUZZ_CHECK(std::holds_alternative<de::Incomplete>(*e), text + " for " + frame);
            FUZZ_CHECK(text == "Incomplete", text);
            return;
        }
        if (f[0] != bms::kHeader) {
            FUZZ_CHECK(*e == bms::DecodeError{de::BadHeader{f[0]}}, text + " for " + frame);
            FUZZ_CHECK(text == "BadHeader(" + std::to_string(f[0]) + ")", text);
            return;
        }
        if (f[2] != n || n > bms::kMaxFrameLen) {
            FUZZ_CHECK(*e == bms::DecodeError{de::BadLength{f[2]}}, text + " for " + frame);
            FUZZ_CHECK(text == "BadLength(" + std::to_string(f[2]) + ")", text);
            return;
        }
        const std::uint8_t sum = bms::checksum(f.first(n - 1));
        const bool quirk = f[1] == 0x03 && f[n - 1] == static_cast<std::uint8_t>(sum + 0xA0);
        if (f[n - 1] != sum && !quirk) {
            FUZZ_CHECK((*e == bms::DecodeError{de::BadChecksum{sum, f[n - 1]}}),
                       text + " for " + frame);
            FUZZ_CHECK(text == "BadChecksum { expected: " + std::to_string(sum) +
                                   ", actual: " + std::to_string(f[n - 1]) + " }",
                       text);
            return;
        }
        const auto want = bms::response_length(f[1]);
        if (!want) {
            FUZZ_CHECK(*e == bms::DecodeError{de::UnknownCommand{f[1]}}, text + " for " + frame);
            FUZZ_CHECK(text == "UnknownCommand(" + std::to_string(f[1]) + ")", text);
            return;
        }
        FUZZ_CHECK(*want != n, "refused a frame that passes every check: " + text + " " + frame);
        FUZZ_CHECK((*e == bms::DecodeError{de::LengthMismatch{f[1], static_cast<std::uint8_t>(n)}}),
                   text + " for " + frame);
        FUZZ_CHECK(text == "LengthMismatch { command: " + std::to_string(f[1]) +
                               ", len: " + std::to_string(n) + " }",
                   text);
        return;
    }

    // Accepted.
    FUZZ_CHECK(n >= bms::kMinFrameLen && n <= bms::kMaxFrameLen, frame);
    FUZZ_CHECK(f[0] == bms::kHeader && f[2] == n, frame);
    FUZZ_CHECK(bms::response_length(f[1]) == n, frame);
    FUZZ_CHECK(bms::command_name(f[1]).has_value(), frame);
    const std::uint8_t sum = bms::checksum(f.first(n - 1));
    FUZZ_CHECK(
        f[n - 1] == sum || (f[1] == 0x03 && f[n - 1] == static_cast<std::uint8_t>(sum - 0x60)),
        frame);
    const auto& record = std::get<bms::Response>(result);
    check_record(f, record);
    FUZZ_CHECK(bms::decode_data(f) == record, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> raw(data, size);
    check_parse(raw);

    // The same bytes with header, length byte and checksum set right; a leading byte chooses
    // whether the power-status checksum form is used.
    if (size >= 2) {
        const bool quirk = data[0] & 1;
        std::vector<std::uint8_t> f(raw.begin() + 1, raw.end());
        if (f.size() < bms::kMinFrameLen) f.resize(bms::kMinFrameLen, 0);
        if (f.size() > bms::kMaxFrameLen) f.resize(bms::kMaxFrameLen);
        const std::size_t n = f.size();
        f[0] = bms::kHeader;
        f[2] = static_cast<std::uint8_t>(n);
        const std::uint8_t sum = bms::checksum(std::span<const std::uint8_t>(f).first(n - 1));
        f[n - 1] = quirk ? static_cast<std::uint8_t>(sum - 0x60) : sum;
        check_parse(f);

        // Requests share the frame layout; a request read back as an answer.
        const auto req = bms::encode(f[1], f[3]);
        check_parse(req);
        const auto length = bms::response_length(f[1]);
        FUZZ_CHECK(bms::command_name(f[1]).has_value() == length.has_value(), fuzz::hex(req));
        if (length == 5u)
            FUZZ_CHECK(std::holds_alternative<bms::Response>(bms::parse_frame(req)),
                       fuzz::hex(req));
    }
    return 0;
}
