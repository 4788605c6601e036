// Stream decoder and frame parser.
//
// The stream decoder buffers at most 31 bytes, cuts frames on their length byte and
// resynchronises on the next 0xA0 after a bad frame. The parser checks one frame in a fixed
// order: size, header, length, checksum (with the ReqPowerStatus exception), command, length
// for that command.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bms/frame.hpp"
#include "bms/response.hpp"

namespace bms {

namespace decode_error {
struct Incomplete {
    bool operator==(const Incomplete&) const = default;
};
struct BadHeader {
    std::uint8_t byte = 0;
    bool operator==(const BadHeader&) const = default;
};
struct BadLength {
    std::uint8_t len = 0;
    bool operator==(const BadLength&) const = default;
};
struct BadChecksum {
    std::uint8_t expected = 0;
    std::uint8_t actual = 0;
    bool operator==(const BadChecksum&) const = default;
};
struct UnknownCommand {
    std::uint8_t command = 0;
    bool operator==(const UnknownCommand&) const = default;
};
struct LengthMismatch {
    std::uint8_t command = 0;
    std::uint8_t len = 0;
    bool operator==(const LengthMismatch&) const = default;
};
}  // namespace decode_error

using DecodeError = std::variant<decode_error::Incomplete, decode_error::BadHeader,
                                 decode_error::BadLength, decode_error::BadChecksum,
                                 decode_error::UnknownCommand, decode_error::LengthMismatch>;

// "Incomplete", "BadHeader(160)", "BadChecksum { expected: 167, actual: 0 }", ...
std::string to_string(const DecodeError& e);

// One result of decoding: a record or an error.
using Decoded = std::variant<Response, DecodeError>;

// Checks one complete frame and decodes it. Touches no decoder state.
Decoded parse_frame(std::span<const std::uint8_t> frame);

class Decoder {
  public:
    // Appends zero or more results to out, in the order in which they arise.
    void push(std::uint8_t byte, std::vector<Decoded>& out);
    void push(std::span<const std::uint8_t> bytes, std::vector<Decoded>& out);

    // Bytes of the frame being collected (0..31).
    std::size_t buffered() const { return len_; }

  private:
    void drain(std::vector<Decoded>& out);
    void resync();
    void consume(std::size_t n);

    std::array<std::uint8_t, kMaxFrameLen> buf_{};
    std::size_t len_ = 0;
};

}  // namespace bms
