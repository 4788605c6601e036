// Frame encoding, command table, frame parser, response records and error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "bms/response.hpp"
#include "test_frames.hpp"

namespace bms {
namespace {

namespace de = decode_error;

// Evaluated by the compiler, so a wrong encoding stops the build before a test runs. The last byte
// is the sum of the first four modulo 256: 0xA0 + 0xF1 + 0x05 + 0x01 = 0x197, which leaves 0x97.
static_assert(encode(Command::SetPowerKey, 1) == Frame{0xA0, 0xF1, 0x05, 0x01, 0x97});
static_assert(encode(0x01) == Frame{0xA0, 0x01, 0x05, 0x00, 0xA6});

// Runs each row through both encode overloads, the enum one and the raw code one, and then
// recomputes the checksum from the first four bytes.
TEST(Encode, AllRequestFrames) {
    struct Row {
        Command command;
        std::uint8_t arg;
        Frame frame;
    };
    const Row rows[] = {
        {Command::ReqVersion, 0, {0xA0, 0x01, 0x05, 0x00, 0xA6}},
        {Command::ReqTelemetry, 0, {0xA0, 0x02, 0x05, 0x00, 0xA7}},
        {Command::ReqPowerStatus, 0, {0xA0, 0x03, 0x05, 0x00, 0xA8}},
        {Command::Panel10aOff, 0, {0xA0, 0x11, 0x05, 0x00, 0xB6}},
        {Command::Panel10aOn, 0, {0xA0, 0x12, 0x05, 0x00, 0xB7}},
        {Command::ReqPowerKeyState, 0, {0xA0, 0x13, 0x05, 0x00, 0xB8}},
        {Command::AckShutdown, 0, {0xA0, 0x14, 0x05, 0x00, 0xB9}},
        {Command::RequestShutdown, 0, {0xA0, 0x31, 0x05, 0x00, 0xD6}},
        {Command::SetPowerKey, 0, {0xA0, 0xF1, 0x05, 0x00, 0x96}},
        {Command::SetPowerKey, 1, {0xA0, 0xF1, 0x05, 0x01, 0x97}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(command_name(r.command)) + " " + std::to_string(r.arg));
        EXPECT_EQ(encode(r.command, r.arg), r.frame);
        EXPECT_EQ(encode(code(r.command), r.arg), r.frame);
        // Only rows with argument 0 can be compared with the one-argument call, since its default
        // argument is 0.
        if (r.arg == 0) {
            EXPECT_EQ(encode(r.command), r.frame);
        }
        // Every request is also a frame the parser accepts as far as header, length and sum go.
        EXPECT_EQ(checksum(std::span<const std::uint8_t>(r.frame.data(), 4)), r.frame[4]);
    }
}

TEST(Checksum, WrapsAndIncludesEverything) {
    EXPECT_EQ(checksum({}), 0);
    // 255 + 255 + 3 = 513, and 513 - 2 * 256 = 1, so the sum keeps its low byte only. The header
    // value gets no special treatment.
    const Bytes b{0xFF, 0xFF, 0x03};
    EXPECT_EQ(checksum(b), 0x01);
}

TEST(CommandTable, LengthsAndNamesForEveryCode) {
    struct Known {
        std::uint8_t code;
        std::size_t len;
        const char* name;
    };
    const Known known[] = {
        {0x01, 6, "ReqVersion"},  {0x02, 31, "ReqTelemetry"},   {0x03, 5, "ReqPowerStatus"},
        {0x11, 5, "Panel10aOff"}, {0x12, 5, "Panel10aOn"},      {0x13, 5, "ReqPowerKeyState"},
        {0x14, 5, "AckShutdown"}, {0x31, 5, "RequestShutdown"}, {0xF1, 5, "SetPowerKey"},
    };
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never reach the
    // limit of 256.
    for (int c = 0; c < 256; ++c) {
        const auto code8 = static_cast<std::uint8_t>(c);
        // Stays null for a code outside the table, and that selects the branch where both lookups
        // must answer std::nullopt.
        const Known* k = nullptr;
        for (const Known& e : known) {
            if (e.code == code8) k = &e;
        }
        SCOPED_TRACE(c);
        if (k != nullptr) {
            EXPECT_EQ(response_length(code8), k->len);
            EXPECT_EQ(command_name(code8), k->name);
        } else {
            EXPECT_EQ(response_length(code8), std::nullopt);
            EXPECT_EQ(command_name(code8), std::nullopt);
        }
    }
    EXPECT_EQ(command_name(Command::Panel10aOn), "Panel10aOn");
}

// Numbers are printed in decimal, so header 0xA0 reads as 160. The last row repeats BadChecksum
// with other values to show that both fields come from the error itself.
TEST(ErrorText, EveryVariant) {
    const std::pair<DecodeError, std::string> rows[] = {
        {de::Incomplete{}, "Incomplete"},
        {de::BadHeader{160}, "BadHeader(160)"},
        {de::BadLength{40}, "BadLength(40)"},
        {de::BadChecksum{167, 0}, "BadChecksum { expected: 167, actual: 0 }"},
        {de::UnknownCommand{5}, "UnknownCommand(5)"},
        {de::LengthMismatch{2, 5}, "LengthMismatch { command: 2, len: 5 }"},
        {de::BadChecksum{255, 9}, "BadChecksum { expected: 255, actual: 9 }"},
    };
    for (const auto& [e, text] : rows)
        EXPECT_EQ(to_string(e), text);
}

// The parser on its own: slices that the stream decoder would never hand it included.
TEST(ParseFrame, ChecksInOrder) {
    // Header, length byte and checksum (0xA0 + 0x02 + 40 = 0xCA) all agree with the slice, so size
    // is the reason for BadLength: 40 bytes exceed the 31 of the longest frame.
    const Bytes forty = [] {
        Bytes b(40, 0);
        b[0] = 0xA0;
        b[1] = 0x02;
        b[2] = 40;
        b[39] = checksum(std::span<const std::uint8_t>(b.data(), 39));
        return b;
    }();
    struct Row {
        const char* name;
        Bytes bytes;
        Decoded expected;
    };
    // Power status accepts two checksums. For 0xA0, 0x03, 0x05, 0x28 the sum is 0xD0, so 0xD0 and
    // 0xD0 - 0x60 = 0x70 both pass while 0x6F fails. Other commands get no such allowance: 0x57 in
    // place of 0xB7 is BadChecksum.
    const Row rows[] = {
        {"empty", {}, err(de::Incomplete{})},
        {"four bytes", {0xA0, 0x11, 0x05, 0x01}, err(de::Incomplete{})},
        {"header before length", {0x55, 0x11, 0x09, 0x01, 0x00}, err(de::BadHeader{0x55})},
        {"length byte is not the slice size",
         {0xA0, 0x11, 0x06, 0x01, 0xB8},
         err(de::BadLength{6})},
        {"slice longer than any frame", forty, err(de::BadLength{40})},
        {"checksum before command", {0xA0, 0x02, 0x05, 0x00, 0x00}, err(de::BadChecksum{167, 0})},
        {"unknown command", {0xA0, 0x05, 0x05, 0x00, 0xAA}, err(de::UnknownCommand{5})},
        {"telemetry code in a request-sized frame",
         {0xA0, 0x02, 0x05, 0x00, 0xA7},
         err(de::LengthMismatch{2, 5})},
        {"version code in 5 bytes", {0xA0, 0x01, 0x05, 0x00, 0xA6}, err(de::LengthMismatch{1, 5})},
        {"power status in 6 bytes",
         {0xA0, 0x03, 0x06, 0x00, 0x00, 0xA9},
         err(de::LengthMismatch{3, 6})},
        {"version", {0xA0, 0x01, 0x06, 0x0A, 0x11, 0xC2}, rec(Version{10, 17})},
        {"power status, plain checksum", {0xA0, 0x03, 0x05, 0x28, 0xD0}, rec(PowerStatus{0x28})},
        {"power status, checksum less 0x60",
         {0xA0, 0x03, 0x05, 0x28, 0x70},
         rec(PowerStatus{0x28})},
        {"checksum less 0x60 on an acknowledgement",
         {0xA0, 0x11, 0x05, 0x01, 0x57},
         err(de::BadChecksum{0xB7, 0x57})},
        {"checksum less 0x60 on power-key state",
         {0xA0, 0x13, 0x05, 0x01, 0x59},
         err(de::BadChecksum{0xB9, 0x59})},
        {"power status, checksum less 0x61",
         {0xA0, 0x03, 0x05, 0x28, 0x6F},
         err(de::BadChecksum{0xD0, 0x6F})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        expect_results({parse_frame(r.bytes)}, {r.expected}, "parse");
    }

    // The quirk needs the full telemetry length to be judged on a 31-byte frame too.
    Bytes tel = TelemetryData{}.frame();
    // Saved before the byte is overwritten, because the expected error carries both values. With
    // all data zero the sum is 0xA0 + 0x02 + 0x1F = 0xC1, and the altered byte becomes 0x61.
    const std::uint8_t sum = tel.back();
    tel.back() = static_cast<std::uint8_t>(sum - 0x60);
    expect_results({parse_frame(tel)}, {err(de::BadChecksum{sum, tel.back()})}, "telemetry");
}

TEST(Records, TelemetryExample) {
    const Bytes f = TelemetryData{}
                        .set(3, {0x62, 0x70})
                        .set(5, {0xFA, 0x24})
                        .set(9, {0x81, 0x00, 0x00, 0x05})
                        .set(27, {0x46})
                        .frame();
    // Calls decode_data directly, without parse_frame and its checks. std::get throws if the
    // result is another record type, which fails the test.
    const auto t = std::get<Telemetry>(decode_data(f));
    // Big-endian: 0x6270 = 25200. The current bytes 0xFA24 are 64036 unsigned, and 64036 - 65536 =
    // -1500. The temperature byte 0x46 is 70, less an offset of 45.
    EXPECT_EQ(t.voltage_mv, 25200);
    EXPECT_EQ(t.current_ma, -1500);
    EXPECT_EQ(t.temperature_c, 25);
    // Bytes 81 00 00 05 form 0x81000005: the first byte on the wire supplies bits 24 to 31, the
    // last one bits 0 to 7.
    EXPECT_EQ(t.work_state, (1u << 0) | (1u << 2) | (1u << 24) | (1u << 31));
    EXPECT_EQ(t.work_state & 0x00FFFFFFu, 0x5u);
    EXPECT_EQ(t.work_state >> 24, 0x81u);
}

TEST(Records, TelemetryFieldPlacement) {
    // Every field gets distinct bytes so that a swapped or shifted offset shows.
    const Bytes f =
        TelemetryData{}
            .set(3, {0xFF, 0xFF})
            .set(5, {0x80, 0x00})
            .set(7, {0x12, 0x34})
            .set(9, {0x01, 0x02, 0x03, 0x04})
            .set(13, {0x00, 0x07})
            .set(15, {0x0E, 0x01, 0x0E, 0x02, 0x0E, 0x03, 0x0E, 0x04, 0x0E, 0x05, 0x0E, 0x06})
            .set(27, {0xFF})
            .set(28, {101})
            .set(29, {99})
            .frame();
    ASSERT_EQ(f.size(), 31u);
    const auto decoded = parse_frame(f);
    // A fatal assertion, so that a rejected frame is reported with its error text instead of
    // reaching the std::get below and throwing.
    ASSERT_TRUE(std::holds_alternative<Response>(decoded)) << describe(decoded);
    const auto t = std::get<Telemetry>(std::get<Response>(decoded));
    EXPECT_EQ(t.voltage_mv, 65535);
    EXPECT_EQ(t.current_ma, -32768);
    EXPECT_EQ(t.remain_capacity_mah, 0x1234);
    EXPECT_EQ(t.work_state, 0x01020304u);
    EXPECT_EQ(t.charge_count, 7);
    EXPECT_EQ(t.cells_mv,
              (std::array<std::uint16_t, 6>{0x0E01, 0x0E02, 0x0E03, 0x0E04, 0x0E05, 0x0E06}));
    // 255 - 45 = 210, which a signed 8-bit result could not hold.
    EXPECT_EQ(t.temperature_c, 210);
    EXPECT_EQ(t.soc, 101);  // passed through, no clamping
    EXPECT_EQ(t.soh, 99);
}

TEST(Records, SignednessAndTemperatureOffset) {
    struct Row {
        std::uint8_t cur_hi, cur_lo;
        std::int16_t current;
        std::uint8_t temp_byte;
        std::int16_t temp;
    };
    // Covers the limits of the signed current and both sides of zero for the temperature: byte 44
    // gives -1, byte 45 gives 0. The extremes -45 and 210 come from bytes 0 and 255.
    const Row rows[] = {
        {0x80, 0x00, -32768, 0, -45},
        {0x7F, 0xFF, 32767, 45, 0},
        {0xFF, 0xFF, -1, 255, 210},
        {0x00, 0x01, 1, 44, -1},
    };
    for (const Row& r : rows) {
        const auto t = std::get<Telemetry>(decode_data(
            TelemetryData{}.set(5, {r.cur_hi, r.cur_lo}).set(27, {r.temp_byte}).frame()));
        EXPECT_EQ(t.current_ma, r.current);
        EXPECT_EQ(t.temperature_c, r.temp);
    }
}

TEST(Records, ShortAnswers) {
    struct Row {
        Bytes frame;
        Response expected;
    };
    // The data bytes 2, 0xFF and 0x80 must read as true just like 1, so a decoder that tested for
    // 1 or looked at bit 0 alone would fail here. Code 0x13 yields PowerKeyState where the other
    // one-byte on/off answers yield Ack.
    const Row rows[] = {
        {make_frame(0x01, {10, 17}), Version{10, 17}},
        {make_frame(0x03, {0x28}), PowerStatus{0x28}},
        {make_frame(0x11, {0}), Ack{0x11, false}},
        {make_frame(0x12, {1}), Ack{0x12, true}},
        {make_frame(0x14, {2}), Ack{0x14, true}},
        {make_frame(0x31, {0xFF}), Ack{0x31, true}},
        {make_frame(0xF1, {0}), Ack{0xF1, false}},
        {make_frame(0x13, {0}), PowerKeyState{false}},
        {make_frame(0x13, {0x80}), PowerKeyState{true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r.expected));
        // Goes through parse_frame, so the length and checksum made by make_frame are checked
        // along with the decoding.
        expect_results({parse_frame(r.frame)}, {Decoded{r.expected}}, "parse");
    }
}

TEST(Records, PowerStatusBits) {
    // 0x28 is binary 0010 1000, with exactly two bits set. The two flags expected true must
    // account for both, and the loop below requires the others to be clear.
    const std::uint8_t bits = std::get<PowerStatus>(decode_data(make_frame(0x03, {0x28}))).bits;
    EXPECT_TRUE(bits & power_bit::kPanel10aOn);
    EXPECT_TRUE(bits & power_bit::kBatteryPresent);
    for (std::uint8_t other : {power_bit::kPvCharging, power_bit::kCharging24v, power_bit::kAux3aOn,
                               power_bit::kPowerKeyEnabled, power_bit::kShuttingDown}) {
        EXPECT_FALSE(bits & other);
    }
}

TEST(Records, ReadBe16) {
    const Bytes b{0x12, 0x34, 0xFF};
    EXPECT_EQ(read_be16(b, 0), 0x1234);
    // The index counts bytes, not 16-bit words: from index 1 the pair is 0x34, 0xFF.
    EXPECT_EQ(read_be16(b, 1), 0x34FF);
}

}  // namespace
}  // namespace bms
