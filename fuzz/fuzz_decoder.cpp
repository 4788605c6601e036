// Stream decoder fuzzer.
//
// The input describes a byte stream made of intact response frames, damaged frames and noise
// (with and without header bytes), and a split of that stream into reads. The stream is decoded
// four ways — one push of the whole stream, byte by byte, in the fuzzer's reads, and by a
// reference that follows the decoding rules one byte at a time and remembers where every result
// began. Properties:
//   - the three runs of the decoder and the reference give the same results in the same order;
//   - after every read the decoder holds exactly what the reference holds, never above 31 bytes;
//   - every intact frame is recovered, in stream order, unless a frame that the decoder accepted
//     began before it and reached into it (then its header was data of that frame);
//   - at the end of the stream (a quiet tail follows the fuzzer's bytes) nothing is held.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "check.hpp"

namespace {

constexpr std::size_t kMaxStream = 8192;
constexpr std::array<std::uint8_t, 9> kCodes = {0x01, 0x02, 0x03, 0x11, 0x12,
                                                0x13, 0x14, 0x31, 0xF1};

struct Intact {
    std::size_t offset;
    std::size_t length;
};

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<Intact> intact;
};

// Appends a well-formed response frame; returns its length.
std::size_t append_frame(FuzzedDataProvider& in, std::vector<std::uint8_t>& out) {
    const std::uint8_t command =
        kCodes[in.ConsumeIntegralInRange<std::size_t>(0, kCodes.size() - 1)];
    const std::size_t n = *bms::response_length(command);
    std::array<std::uint8_t, bms::kMaxFrameLen> f{bms::kHeader, command,
                                                  static_cast<std::uint8_t>(n)};
    in.ConsumeData(f.data() + 3, n - 4);  // the data bytes; zeros once the input is used up
    std::uint8_t sum = bms::checksum(std::span<const std::uint8_t>(f.data(), n - 1));
    // Power-status answers may carry the board's checksum with 0x60 taken off.
    if (command == bms::code(bms::Command::ReqPowerStatus) && in.ConsumeBool())
        sum = static_cast<std::uint8_t>(sum - 0x60);
    f[n - 1] = sum;
    out.insert(out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void make_stream(FuzzedDataProvider& in, Stream& s) {
    s.bytes.clear();
    s.intact.clear();
    while (in.remaining_bytes() > 0 && s.bytes.size() < kMaxStream) {
        const std::size_t at = s.bytes.size();
        const int kind = in.ConsumeIntegralInRange<int>(0, 4);
        switch (kind) {
            case 0:
            case 1:
                s.intact.push_back({at, append_frame(in, s.bytes)});
                break;
            case 2:    // noise, header bytes included
            case 3: {  // noise without a header byte
                const bool quiet = kind == 3;
                s.bytes.resize(at + in.ConsumeIntegralInRange<std::size_t>(1, 48), 0);
                in.ConsumeData(s.bytes.data() + at, s.bytes.size() - at);
                if (quiet) {
                    for (std::size_t i = at; i < s.bytes.size(); ++i)
                        if (s.bytes[i] == bms::kHeader) s.bytes[i] ^= 0x01;
                }
                break;
            }
            case 4: {  // a frame with one byte changed
                const std::size_t n = append_frame(in, s.bytes);
                s.bytes[at + in.ConsumeIntegralInRange<std::size_t>(0, n - 1)] ^=
                    in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
                break;
            }
        }
    }
    // A quiet tail as long as the longest frame: every frame begun in the stream is complete
    // by its end, so nothing intact is still waiting in the buffer when the checks run.
    s.bytes.insert(s.bytes.end(), bms::kMaxFrameLen, 0x00);
}

// The decoding rules one byte at a time, on a buffer that remembers the stream offset of every
// byte it holds.
class Reference {
  public:
    struct Result {
        bms::Decoded value;
        std::size_t start;     // stream offset of the frame's header
        std::size_t accepted;  // length of an accepted frame; 0 for an error
    };

    void push(std::uint8_t b, std::size_t offset) {
        if (bytes_.empty() && b != bms::kHeader) return;
        // Frames are cut on their length byte, so the buffer is never full when a byte arrives.
        FUZZ_CHECK(bytes_.size() < bms::kMaxFrameLen, "reference buffer full");
        bytes_.push_back(b);
        offsets_.push_back(offset);
        while (!bytes_.empty()) {
            if (bytes_.size() < 3) return;
            const std::size_t n = bytes_[2];
            if (n < bms::kMinFrameLen || n > bms::kMaxFrameLen) {
                results.push_back(
                    {bms::DecodeError{bms::decode_error::BadLength{bytes_[2]}}, offsets_[0], 0});
                resync();
                continue;
            }
            if (bytes_.size() < n) return;
            bms::Decoded r = bms::parse_frame(std::span<const std::uint8_t>(bytes_.data(), n));
            const bool ok = std::holds_alternative<bms::Response>(r);
            results.push_back({std::move(r), offsets_[0], ok ? n : 0});
            if (ok) {
                drop(n);
                // What follows an accepted frame up to the next header is noise between frames.
                std::size_t k = 0;
                while (k < bytes_.size() && bytes_[k] != bms::kHeader)
                    ++k;
                drop(k);
            } else {
                resync();
            }
        }
    }

    std::size_t held() const { return bytes_.size(); }

    void clear() {
        results.clear();
        bytes_.clear();
        offsets_.clear();
    }

    std::vector<Result> results;

  private:
    void resync() {
        const auto h = std::find(bytes_.begin() + 1, bytes_.end(), bms::kHeader);
        drop(static_cast<std::size_t>(h - bytes_.begin()));
    }
    void drop(std::size_t n) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        offsets_.erase(offsets_.begin(), offsets_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> offsets_;
};

struct Describe {
    std::string operator()(const bms::Version& v) const {
        return "Version(" + std::to_string(v.first) + "," + std::to_string(v.second) + ")";
    }
    std::string operator()(const bms::Telemetry& t) const {
        return "Telemetry(" + std::to_string(t.voltage_mv) + " mV ...)";
    }
    std::string operator()(const bms::PowerStatus& p) const {
        return "PowerStatus(" + std::to_string(p.bits) + ")";
    }
    std::string operator()(const bms::Ack& a) const {
        return "Ack(" + std::to_string(a.command) + "," + (a.accepted ? "1" : "0") + ")";
    }
    std::string operator()(const bms::PowerKeyState& k) const {
        return std::string("PowerKeyState(") + (k.shutdown_started ? "1" : "0") + ")";
    }
    std::string operator()(const bms::Response& r) const { return std::visit(*this, r); }
    std::string operator()(const bms::DecodeError& e) const { return bms::to_string(e); }
};

std::string describe(const std::vector<bms::Decoded>& results) {
    std::string out = "[";
    for (const auto& r : results)
        out += (out.size() > 1 ? ", " : "") + std::visit(Describe{}, r);
    return out + "]";
}

std::uint64_t next(std::uint64_t& state) {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept between runs so that their memory is reused.
    static Stream s;
    static Reference ref;
    static std::vector<std::size_t> ref_held;
    static std::vector<bms::Decoded> expected, out;

    FuzzedDataProvider in(data, size);
    std::uint64_t split_state = in.ConsumeIntegral<std::uint64_t>();
    make_stream(in, s);
    const std::span<const std::uint8_t> bytes(s.bytes);

    ref.clear();
    ref_held.assign(bytes.size() + 1, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ref.push(bytes[i], i);
        ref_held[i + 1] = ref.held();
    }
    expected.clear();
    for (const auto& r : ref.results)
        expected.push_back(r.value);

    // Whole.
    {
        bms::Decoder d;
        out.clear();
        d.push(bytes, out);
        FUZZ_CHECK(out == expected, "whole " + describe(out) + " reference " + describe(expected) +
                                        " stream " + fuzz::hex(bytes));
        FUZZ_CHECK(d.buffered() == 0, "whole: held " + std::to_string(d.buffered()));
    }
    // Byte by byte.
    {
        bms::Decoder d;
        out.clear();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            d.push(bytes[i], out);
            FUZZ_CHECK(d.buffered() == ref_held[i + 1],
                       "byte " + std::to_string(i) + ": held " + std::to_string(d.buffered()) +
                           " reference " + std::to_string(ref_held[i + 1]));
        }
        FUZZ_CHECK(out == expected, "bytes " + describe(out) + " reference " + describe(expected) +
                                        " stream " + fuzz::hex(bytes));
    }
    // In reads of 0 to 40 bytes.
    {
        bms::Decoder d;
        out.clear();
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(next(split_state) % 41, bytes.size() - at);
            d.push(bytes.subspan(at, n), out);
            at += n;
            FUZZ_CHECK(d.buffered() <= bms::kMaxFrameLen, "held " + std::to_string(d.buffered()));
            FUZZ_CHECK(d.buffered() == ref_held[at], "read ending at " + std::to_string(at) +
                                                         ": held " + std::to_string(d.buffered()) +
                                                         " reference " +
                                                         std::to_string(ref_held[at]));
        }
        FUZZ_CHECK(out == expected, "reads " + describe(out) + " reference " + describe(expected) +
                                        " stream " + fuzz::hex(bytes));
    }

    // Accepted frames come out in stream order, each starting after the previous one ended;
    // every intact frame is one of them unless an accepted frame swallowed its header.
    std::size_t end_of_last = 0;
    auto frame = s.intact.begin();
    for (const auto& r : ref.results) {
        if (r.accepted == 0) continue;
        FUZZ_CHECK(r.start >= end_of_last, "accepted frames overlap at " + std::to_string(r.start));
        end_of_last = r.start + r.accepted;
        for (; frame != s.intact.end() && frame->offset < end_of_last; ++frame) {
            FUZZ_CHECK(frame->offset >= r.start, "intact frame at " +
                                                     std::to_string(frame->offset) + " lost in " +
                                                     fuzz::hex(bytes));
            if (frame->offset == r.start) {
                const auto alone = bms::parse_frame(bytes.subspan(frame->offset, frame->length));
                FUZZ_CHECK(r.value == alone, "intact frame at " + std::to_string(frame->offset));
            }
        }
    }
    FUZZ_CHECK(frame == s.intact.end(),
               "intact frame at " + std::to_string(frame->offset) + " lost in " + fuzz::hex(bytes));
    return 0;
}
