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
    std::vector<std::uint8_t> bytes;
};

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<Intact> intact;
};

std::vector<std::uint8_t> make_frame(FuzzedDataProvider& in) {
    const std::uint8_t command =
        kCodes[in.ConsumeIntegralInRange<std::size_t>(0, kCodes.size() - 1)];
    const std::size_t n = *bms::response_length(command);
    std::vector<std::uint8_t> f{bms::kHeader, command, static_cast<std::uint8_t>(n)};
    std::vector<std::uint8_t> data = in.ConsumeBytes<std::uint8_t>(n - 4);
    data.resize(n - 4, 0);
    f.insert(f.end(), data.begin(), data.end());
    std::uint8_t sum = bms::checksum(f);
    // Power-status answers may carry the board's checksum with 0x60 taken off.
    if (command == bms::code(bms::Command::ReqPowerStatus) && in.ConsumeBool())
        sum = static_cast<std::uint8_t>(sum - 0x60);
    f.push_back(sum);
    return f;
}

Stream make_stream(FuzzedDataProvider& in) {
    Stream s;
    while (in.remaining_bytes() > 0 && s.bytes.size() < kMaxStream) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
            case 1: {
                auto f = make_frame(in);
                s.intact.push_back({s.bytes.size(), f});
                s.bytes.insert(s.bytes.end(), f.begin(), f.end());
                break;
            }
            case 2: {  // noise, header bytes included
                auto noise =
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 48));
                s.bytes.insert(s.bytes.end(), noise.begin(), noise.end());
                break;
            }
            case 3: {  // noise without a header byte
                auto noise =
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 48));
                for (auto& b : noise)
                    if (b == bms::kHeader) b ^= 0x01;
                s.bytes.insert(s.bytes.end(), noise.begin(), noise.end());
                break;
            }
            case 4: {  // a frame with one byte changed
                auto f = make_frame(in);
                const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, f.size() - 1);
                f[at] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
                s.bytes.insert(s.bytes.end(), f.begin(), f.end());
                break;
            }
        }
    }
    // A quiet tail as long as the longest frame: every frame begun in the stream is complete
    // by its end, so nothing intact is still waiting in the buffer when the checks run.
    s.bytes.insert(s.bytes.end(), bms::kMaxFrameLen, 0x00);
    return s;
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
    FuzzedDataProvider in(data, size);
    std::uint64_t split_state = in.ConsumeIntegral<std::uint64_t>();
    const Stream s = make_stream(in);
    const std::span<const std::uint8_t> bytes(s.bytes);

    Reference ref;
    std::vector<std::size_t> ref_held(bytes.size() + 1, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ref.push(bytes[i], i);
        ref_held[i + 1] = ref.held();
    }
    std::vector<bms::Decoded> expected;
    for (const auto& r : ref.results)
        expected.push_back(r.value);

    // Whole.
    {
        bms::Decoder d;
        std::vector<bms::Decoded> out;
        d.push(bytes, out);
        FUZZ_CHECK(out == expected, "whole " + describe(out) + " reference " + describe(expected) +
                                        " stream " + fuzz::hex(bytes));
        FUZZ_CHECK(d.buffered() == 0, "whole: held " + std::to_string(d.buffered()));
    }
    // Byte by byte.
    {
        bms::Decoder d;
        std::vector<bms::Decoded> out;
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
        std::vector<bms::Decoded> out;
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

    // Accepted frames come out in stream order, each starting after the previous one ended.
    std::size_t end_of_last = 0;
    for (const auto& r : ref.results) {
        if (r.accepted == 0) continue;
        FUZZ_CHECK(r.start >= end_of_last, "accepted frames overlap at " + std::to_string(r.start));
        end_of_last = r.start + r.accepted;
    }
    // Every intact frame is recovered unless an accepted frame swallowed its header.
    for (const auto& f : s.intact) {
        const bms::Decoded alone = bms::parse_frame(f.bytes);
        FUZZ_CHECK(std::holds_alternative<bms::Response>(alone), "intact frame refused alone");
        const auto hit = std::find_if(ref.results.begin(), ref.results.end(), [&](const auto& r) {
            return r.accepted != 0 && r.start <= f.offset && f.offset < r.start + r.accepted;
        });
        FUZZ_CHECK(hit != ref.results.end(), "intact frame at " + std::to_string(f.offset) + " (" +
                                                 fuzz::hex(f.bytes) + ") lost in " +
                                                 fuzz::hex(bytes));
        if (hit->start == f.offset) FUZZ_CHECK(hit->value == alone, "intact frame changed");
    }
    return 0;
}
