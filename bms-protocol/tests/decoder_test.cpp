// Stream decoder: one table of byte streams fed whole, byte by byte and in random pieces,
// plus randomized robustness over noisy and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bms/decoder.hpp"
#include "test_frames.hpp"

namespace bms {
namespace {

namespace de = decode_error;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kAckOff{0xA0, 0x11, 0x05, 0x01, 0xB7};
const Bytes kPower28{0xA0, 0x03, 0x05, 0x28, 0xD0};

// A telemetry answer without 0xA0 anywhere, so that the decoder cannot restart inside it.
Bytes telemetry_frame() {
    return TelemetryData{}.set(3, {0x62, 0x70}).set(5, {0xFA, 0x24}).set(27, {0x46}).frame();
}
Telemetry telemetry_record() {
    return std::get<Telemetry>(decode_data(telemetry_frame()));
}

Bytes with_last(Bytes b, std::uint8_t last) {
    b.back() = last;
    return b;
}

struct StreamCase {
    const char* name;
    Bytes bytes;
    std::vector<Decoded> expected;
    std::size_t held_after = 0;  // bytes still buffered at the end
};

std::vector<StreamCase> stream_cases() {
    const Bytes tel = telemetry_frame();
    const Bytes tel_bad = with_last(tel, static_cast<std::uint8_t>(tel.back() + 1));
    return {
        {"nothing", {}, {}},
        {"noise only", {0x01, 0x02, 0xFF, 0x00, 0x9F}, {}},
        {"noise before an acknowledgement", cat({{0x01, 0x02}, kAckOff}), {rec(Ack{0x11, true})}},
        {"telemetry code in a request-sized frame",
         {0xA0, 0x02, 0x05, 0x00, 0xA7},
         {err(de::LengthMismatch{2, 5})}},
        {"checksum judged before command",
         {0xA0, 0x02, 0x05, 0x00, 0x00},
         {err(de::BadChecksum{167, 0})}},
        {"unknown command", {0xA0, 0x05, 0x05, 0x00, 0xAA}, {err(de::UnknownCommand{5})}},
        {"length 4", {0xA0, 0x01, 0x04}, {err(de::BadLength{4})}},
        {"length 0", {0xA0, 0x01, 0x00}, {err(de::BadLength{0})}},
        {"length 32", {0xA0, 0x01, 0x20}, {err(de::BadLength{32})}},
        {"length 40", {0xA0, 0x01, 0x28}, {err(de::BadLength{40})}},
        {"length byte 0xA0 starts the next frame",
         cat({{0xA0, 0x01}, kAckOff}),
         {err(de::BadLength{160}), rec(Ack{0x11, true})}},
        {"power status with checksum less 0x60",
         {0xA0, 0x03, 0x05, 0x28, 0x70},
         {rec(PowerStatus{0x28})}},
        {"checksum less 0x60 on an acknowledgement",
         {0xA0, 0x11, 0x05, 0x01, 0x57},
         {err(de::BadChecksum{0xB7, 0x57})}},
        {"version", {0xA0, 0x01, 0x06, 0x0A, 0x11, 0xC2}, {rec(Version{10, 17})}},
        {"telemetry", tel, {rec(telemetry_record())}},
        {"two frames in one read",
         cat({kAckOff, kPower28}),
         {rec(Ack{0x11, true}), rec(PowerStatus{0x28})}},
        {"frames separated by noise",
         cat({tel, {0x00, 0x55, 0x05}, kAckOff, {0x1F}, kPower28}),
         {rec(telemetry_record()), rec(Ack{0x11, true}), rec(PowerStatus{0x28})}},
        {"bad frame restarts at the 0xA0 in its data",
         cat({{0xA0, 0x02, 0x05}, kAckOff}),
         {err(de::BadChecksum{0x47, 0x11}), rec(Ack{0x11, true})}},
        {"damaged telemetry, then a short frame",
         cat({tel_bad, kPower28}),
         {err(de::BadChecksum{tel.back(), tel_bad.back()}), rec(PowerStatus{0x28})}},
        {"truncated telemetry, frame found inside the window",
         cat({Bytes(tel.begin(), tel.begin() + 12), kAckOff, kPower28, Bytes(9, 0x00)}),
         // 31 bytes from the cut frame's header reach over both short frames into the noise;
         // the parse fails there, the decoder restarts at the acknowledgement's header, and
         // the noise left behind the power status goes without a result.
         {err(de::BadChecksum{0, 0}), rec(Ack{0x11, true}), rec(PowerStatus{0x28})}},
        {"bytes left behind a frame found by restarting are dropped as noise",
         cat({{0xA0, 0x02, 0x0A}, kAckOff, {0x33, 0x44}, kPower28}),
         {err(de::BadChecksum{0x4D, 0x44}), rec(Ack{0x11, true}), rec(PowerStatus{0x28})}},
        {"partial frame is held", {0xA0, 0x02, 0x1F, 0x00, 0x00}, {}, 5},
        {"header alone is held", cat({kAckOff, {0xA0}}), {rec(Ack{0x11, true})}, 1},
    };
}

// The truncated-telemetry row depends on the checksum arithmetic; fill it in from the bytes.
void fix_expected_checksums(std::vector<StreamCase>& cases) {
    for (StreamCase& c : cases) {
        if (std::string(c.name) != "truncated telemetry, frame found inside the window") continue;
        const std::span<const std::uint8_t> window(c.bytes.data(), 31);
        c.expected[0] = err(de::BadChecksum{checksum(window.first(30)), window[30]});
    }
}

std::vector<Decoded> feed(Decoder& d, const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<Decoded> out;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        d.push(std::span<const std::uint8_t>(bytes.data() + start, cut - start), out);
        start = cut;
    }
    d.push(std::span<const std::uint8_t>(bytes.data() + start, bytes.size() - start), out);
    return out;
}

TEST(StreamDecoder, TableWholeByteByByteAndSplit) {
    auto cases = stream_cases();
    fix_expected_checksums(cases);
    std::mt19937 rng(20240611);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Decoder d;
            expect_results(feed(d, c.bytes, {}), c.expected, "whole");
            EXPECT_EQ(d.buffered(), c.held_after);
        }
        {
            Decoder d;
            std::vector<Decoded> out;
            for (std::uint8_t b : c.bytes) {
                d.push(b, out);
                ASSERT_LE(d.buffered(), kMaxFrameLen);
            }
            expect_results(out, c.expected, "byte by byte");
            EXPECT_EQ(d.buffered(), c.held_after);
        }
        for (int round = 0; round < 20 && c.bytes.size() > 1; ++round) {
            std::uniform_int_distribution<std::size_t> pos(1, c.bytes.size() - 1);
            std::vector<std::size_t> cuts(1 + round % 4);
            for (auto& cut : cuts)
                cut = pos(rng);
            std::sort(cuts.begin(), cuts.end());
            Decoder d;
            expect_results(feed(d, c.bytes, cuts), c.expected,
                           "split, round " + std::to_string(round));
            EXPECT_EQ(d.buffered(), c.held_after);
        }
    }
}

// Results arrive with the byte that decides them, not later.
TEST(StreamDecoder, ResultsArriveWithTheDecidingByte) {
    struct Row {
        Bytes bytes;
        std::size_t deciding;  // index of the byte that produces the only result
    };
    const Row rows[] = {
        {{0xA0, 0x01, 0x04, 0x00, 0x00, 0x00}, 2},
        {{0xA0, 0x01, 0x28, 0x00, 0x00, 0x00}, 2},
        {cat({kAckOff, {0x00}}), 4},
        {cat({{0x00, 0x00}, telemetry_frame()}), 32},
    };
    for (const Row& r : rows) {
        Decoder d;
        std::vector<Decoded> out;
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            d.push(r.bytes[i], out);
            EXPECT_EQ(out.size(), i < r.deciding ? 0u : 1u) << "after byte " << i;
        }
    }
    // A frame split over three reads yields its result with its last piece.
    Decoder d;
    std::vector<Decoded> out;
    const Bytes tel = telemetry_frame();
    d.push(std::span<const std::uint8_t>(tel.data(), 2), out);
    d.push(std::span<const std::uint8_t>(tel.data() + 2, 20), out);
    EXPECT_TRUE(out.empty());
    d.push(std::span<const std::uint8_t>(tel.data() + 22, tel.size() - 22), out);
    expect_results(out, {rec(telemetry_record())}, "three reads");
}

// ---- randomized robustness ----

std::uint8_t noise_byte(std::mt19937& rng) {
    std::uniform_int_distribution<int> any(0, 254);
    const int b = any(rng);
    return static_cast<std::uint8_t>(b >= 0xA0 ? b + 1 : b);  // never 0xA0
}

Bytes random_valid_frame(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    auto b = [&] { return static_cast<std::uint8_t>(byte(rng)); };
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0: {
            Bytes data(27);
            for (auto& x : data)
                x = b();  // may contain 0xA0: that is what the board sends
            return make_frame(0x02, data);
        }
        case 1:
            return make_frame(0x01, {b(), b()});
        case 2: {
            Bytes f = make_frame(0x03, {b()});
            if (b() & 1) f.back() = static_cast<std::uint8_t>(f.back() - 0x60);
            return f;
        }
        case 3:
            return make_frame(0x13, {b()});
        default: {
            const std::uint8_t acks[] = {0x11, 0x12, 0x14, 0x31, 0xF1};
            return make_frame(acks[byte(rng) % 5], {b()});
        }
    }
}

// Damage without adding 0xA0: overwrite, insert or cut off bytes of a frame.
Bytes damage(Bytes f, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> pos(0, f.size() - 1);
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
            f[pos(rng)] = noise_byte(rng);
            break;
        case 1:
            f.insert(f.begin() + static_cast<std::ptrdiff_t>(pos(rng)) + 1, noise_byte(rng));
            break;
        default:
            f.resize(pos(rng) + 1);
            break;
    }
    return f;
}

// Whether some header in [from, to) of a damaged stretch starts a window that happens to be a
// well-formed frame reaching past `to`. Such a chance frame would rightly be accepted and
// swallow the start of the intact frame at `to`.
bool chance_frame_reaches(const Bytes& s, std::size_t from, std::size_t to) {
    for (std::size_t q = from; q < to; ++q) {
        if (s[q] != kHeader || q + 2 >= s.size()) continue;
        const std::size_t n = s[q + 2];
        if (q + n <= to || q + n > s.size()) continue;
        if (std::holds_alternative<Response>(
                parse_frame(std::span<const std::uint8_t>(s.data() + q, n))))
            return true;
    }
    return false;
}

TEST(StreamDecoder, RecoversIntactFramesFromNoisyDamagedStreams) {
    for (std::uint32_t start : {1u, 42u, 977u, 65521u}) {
        SCOPED_TRACE(start);
        std::mt19937 rng(start);
        Bytes stream;
        std::vector<Response> expected;
        std::size_t damaged_from = 0;  // start of the stretch since the last intact frame
        std::size_t chance_frames = 0;
        for (int i = 0; i < 3000; ++i) {
            const int noise = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                                  ? std::uniform_int_distribution<int>(1, 40)(rng)
                                  : 0;
            for (int k = 0; k < noise; ++k)
                stream.push_back(noise_byte(rng));
            const Bytes frame = random_valid_frame(rng);
            if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
                const Bytes bad = damage(frame, rng);
                stream.insert(stream.end(), bad.begin(), bad.end());
                continue;
            }
            const std::size_t at = stream.size();
            stream.insert(stream.end(), frame.begin(), frame.end());
            if (chance_frame_reaches(stream, damaged_from, at)) {
                ++chance_frames;
            } else {
                expected.push_back(std::get<Response>(parse_frame(frame)));
            }
            damaged_from = stream.size();
        }
        EXPECT_LT(chance_frames, 5u);  // the exclusion above must stay rare

        Decoder d;
        std::vector<Decoded> out;
        std::uniform_int_distribution<std::size_t> read_size(1, 64);
        for (std::size_t i = 0; i < stream.size();) {
            const std::size_t n = std::min(read_size(rng), stream.size() - i);
            d.push(std::span<const std::uint8_t>(stream.data() + i, n), out);
            ASSERT_LE(d.buffered(), kMaxFrameLen);
            i += n;
        }
        // Every intact frame comes out, in order; records from damaged stretches may sit
        // in between.
        std::size_t next = 0;
        for (const Decoded& r : out) {
            const auto* resp = std::get_if<Response>(&r);
            if (resp != nullptr && next < expected.size() && *resp == expected[next]) ++next;
        }
        EXPECT_EQ(next, expected.size());
    }
}

TEST(StreamDecoder, PureRandomStreamsStayBounded) {
    for (std::uint32_t start : {7u, 1234u, 99991u}) {
        std::mt19937 rng(start);
        std::uniform_int_distribution<int> byte(0, 255);
        // Plenty of headers and small length bytes, so that every path is taken.
        std::uniform_int_distribution<int> kind(0, 3);
        Decoder d;
        std::vector<Decoded> out;
        for (int i = 0; i < 200000; ++i) {
            const int k = kind(rng);
            const auto b = static_cast<std::uint8_t>(k == 0   ? 0xA0
                                                     : k == 1 ? byte(rng) % 32
                                                              : byte(rng));
            d.push(b, out);
            ASSERT_LE(d.buffered(), kMaxFrameLen);
            out.clear();
        }
    }
}

}  // namespace
}  // namespace bms
