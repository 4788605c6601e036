// Frame parser and stream decoder.
#include "bms/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace bms {

namespace {

struct ErrorText {
    std::string operator()(const decode_error::Incomplete&) const { return "Incomplete"; }
    std::string operator()(const decode_error::BadHeader& e) const {
        return "BadHeader(" + std::to_string(e.byte) + ")";
    }
    std::string operator()(const decode_error::BadLength& e) const {
        return "BadLength(" + std::to_string(e.len) + ")";
    }
    std::string operator()(const decode_error::BadChecksum& e) const {
        return "BadChecksum { expected: " + std::to_string(e.expected) +
               ", actual: " + std::to_string(e.actual) + " }";
    }
    std::string operator()(const decode_error::UnknownCommand& e) const {
        return "UnknownCommand(" + std::to_string(e.command) + ")";
    }
    std::string operator()(const decode_error::LengthMismatch& e) const {
        return "LengthMismatch { command: " + std::to_string(e.command) +
               ", len: " + std::to_string(e.len) + " }";
    }
};

bool valid_length(std::size_t n) {
    return n >= kMinFrameLen && n <= kMaxFrameLen;
}

}  // namespace

std::string to_string(const DecodeError& e) {
    return std::visit(ErrorText{}, e);
}

Decoded parse_frame(std::span<const std::uint8_t> f) {
    const std::size_t n = f.size();
    if (n < kMinFrameLen) return DecodeError{decode_error::Incomplete{}};
    if (f[0] != kHeader) return DecodeError{decode_error::BadHeader{f[0]}};
    // A slice longer than any frame can never be one, whatever its length byte says.
    if (f[2] != n || !valid_length(n)) return DecodeError{decode_error::BadLength{f[2]}};

    const std::uint8_t sum = checksum(f.first(n - 1));
    const std::uint8_t actual = f[n - 1];
    // The board sends power-status answers with 0x60 taken off the checksum.
    const bool power_status_quirk =
        f[1] == code(Command::ReqPowerStatus) && actual == static_cast<std::uint8_t>(sum - 0x60);
    if (actual != sum && !power_status_quirk) {
        return DecodeError{decode_error::BadChecksum{sum, actual}};
    }

    const auto expected_len = response_length(f[1]);
    if (!expected_len) return DecodeError{decode_error::UnknownCommand{f[1]}};
    if (*expected_len != n) {
        return DecodeError{decode_error::LengthMismatch{f[1], static_cast<std::uint8_t>(n)}};
    }
    return decode_data(f);
}

void Decoder::push(std::uint8_t byte, std::vector<Decoded>& out) {
    if (len_ == 0 && byte != kHeader) return;
    if (len_ == buf_.size()) {
        // Cannot happen while drain() cuts every frame at its length; kept so that the
        // buffer can never overflow.
        out.emplace_back(DecodeError{decode_error::BadLength{buf_[2]}});
        resync();
        if (len_ == 0 && byte != kHeader) return;
    }
    buf_[len_++] = byte;
    drain(out);
}

void Decoder::push(std::span<const std::uint8_t> bytes, std::vector<Decoded>& out) {
    // Same results as pushing the bytes one by one: between the points where drain() can
    // act (third byte, last byte of the announced frame) bytes are only stored, so they are
    // copied in runs; while idle, everything up to the next header is skipped at once.
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p != end) {
        if (len_ == 0) {
            const void* h = std::memchr(p, kHeader, static_cast<std::size_t>(end - p));
            if (h == nullptr) return;
            p = static_cast<const std::uint8_t*>(h) + 1;
            buf_[0] = kHeader;
            len_ = 1;
            continue;
        }
        // Here len_ < 3, or the length byte is valid and the frame is not yet complete.
        const std::size_t want = len_ < 3 ? 3 : buf_[2];
        const std::size_t take = std::min(want - len_, static_cast<std::size_t>(end - p));
        std::memcpy(buf_.data() + len_, p, take);
        len_ += take;
        p += take;
        if (len_ == want) drain(out);
    }
}

void Decoder::drain(std::vector<Decoded>& out) {
    while (len_ != 0) {
        if (len_ < 3) return;
        const std::size_t n = buf_[2];
        if (!valid_length(n)) {
            out.emplace_back(DecodeError{decode_error::BadLength{buf_[2]}});
            resync();
            continue;
        }
        if (len_ < n) return;
        Decoded result = parse_frame(std::span<const std::uint8_t>(buf_.data(), n));
        const bool ok = std::holds_alternative<Response>(result);
        out.push_back(std::move(result));
        if (ok) {
            consume(n);
        } else {
            resync();
        }
    }
}

void Decoder::resync() {
    const auto* begin = buf_.data();
    const void* h = len_ > 1 ? std::memchr(begin + 1, kHeader, len_ - 1) : nullptr;
    if (h == nullptr) {
        len_ = 0;
        return;
    }
    consume(static_cast<std::size_t>(static_cast<const std::uint8_t*>(h) - begin));
}

void Decoder::consume(std::size_t n) {
    std::size_t skip = n;
    // Bytes left behind a good frame are only a frame if they start with a header; anything
    // before the next header is noise between frames and goes without a result.
    while (skip < len_ && buf_[skip] != kHeader)
        ++skip;
    std::memmove(buf_.data(), buf_.data() + skip, len_ - skip);
    len_ -= skip;
}

}  // namespace bms
