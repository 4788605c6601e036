// Decoder throughput over a mixed stream as the board sends it: mostly telemetry answers,
// acknowledgements and power-status answers, some line noise and a few damaged frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a repeatable byte stream in memory and times how fast the decoder turns it into results,
// in pieces of a given size and one byte per call. frame() assembles each message, mixed_stream()
// joins them using a fixed seed, and both benchmarks build their stream before the timed loop.
Bytes frame(std::uint8_t command, const Bytes& data) {
    // The length counts the whole frame, 4 bytes of overhead plus the data, so 27 data bytes give
    // 31, the largest length the parser accepts.
    Bytes f{bms::kHeader, command, static_cast<std::uint8_t>(data.size() + 4)};
    for (std::uint8_t b : data)
        f.push_back(b);
    f.push_back(bms::checksum(f));
    return f;
}

Bytes mixed_stream(std::size_t frames) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 99);
    auto b = [&] { return static_cast<std::uint8_t>(byte(rng)); };
    Bytes s;
    for (std::size_t i = 0; i < frames; ++i) {
        const int p = pick(rng);
        Bytes f;
        if (p < 60) {
            Bytes data(27);
            for (auto& x : data)
                x = b();
            f = frame(0x02, data);
        } else if (p < 80) {
            f = frame(0x12, {1});
        } else if (p < 93) {
            f = frame(0x03, {0x28});
            // The parser tolerates this offset for command 0x03 only: the sum 0xD0 becomes 0x70
            // and still decodes as a PowerStatus.
            f.back() = static_cast<std::uint8_t>(f.back() - 0x60);
        } else if (p < 96) {
            f = frame(0x01, {10, 17});
        } else {
            for (int k = 0; k < 8; ++k)
                s.push_back(b());  // noise
            f = frame(0x02, Bytes(27, 0x11));
            // Turns a data byte from 0x11 into 0x51 after the checksum was computed, so the sum no
            // longer matches.
            f[10] ^= 0x40;  // damaged: bad checksum
        }
        for (std::uint8_t b : f)
            s.push_back(b);
    }
    return s;
}

void BM_DecoderMixedStream(benchmark::State& state) {
    const Bytes stream = mixed_stream(4096);
    const auto read = static_cast<std::size_t>(state.range(0));
    std::vector<bms::Decoded> out;
    out.reserve(stream.size() / 4);
    for (auto _ : state) {
        // A new decoder per pass keeps bytes still held at the end of the stream out of the next
        // pass.
        bms::Decoder d;
        for (std::size_t i = 0; i < stream.size(); i += read) {
            const std::size_t n = std::min(read, stream.size() - i);
            d.push(std::span<const std::uint8_t>(stream.data() + i, n), out);
        }
        benchmark::DoNotOptimize(out.data());
        // Keeps the capacity, so later passes reuse the same storage.
        out.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecoderMixedStream)->Arg(64)->Arg(4096);

// The same stream pushed one byte per call.
void BM_DecoderByteByByte(benchmark::State& state) {
    const Bytes stream = mixed_stream(4096);
    std::vector<bms::Decoded> out;
    out.reserve(stream.size() / 4);
    for (auto _ : state) {
        bms::Decoder d;
        for (std::uint8_t b : stream)
            d.push(b, out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecoderByteByByte);

}  // namespace
