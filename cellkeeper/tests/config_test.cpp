/*
 * Pins down how raw settings become a configuration: which strings are accepted, and which fall
 * back to the default device or speed. Most cases pass raw strings straight in; one goes through
 * the process environment, and the last checks the 64-bit parser at its limit.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

// One leading plus is allowed; spaces, a minus sign or hex are not. Zero is a valid number and is
// kept, not replaced by the default. 4294967295 is the largest value accepted, and one more gives
// the default instead of wrapping to 0.
TEST(Config, BaudParse) {
    const struct {
        const char* raw;
        std::uint32_t baud;
    } cases[] = {
        {"+9600", 9600},
        {"9600", 9600},
        {"-9600", 115200},
        {" 9600", 115200},
        {"9600 ", 115200},
        {"96a0", 115200},
        {"", 115200},
        {"+", 115200},
        {"++9600", 115200},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 115200},
        {"99999999999999999999", 115200},
        {"0x10", 115200},
        {"\xff", 115200},
        {nullptr, 115200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ck::config_from(nullptr, c.raw).baud, c.baud) << (c.raw ? c.raw : "(unset)");
    }
}

TEST(Config, Uart) {
    EXPECT_EQ(ck::config_from(nullptr, nullptr).uart, "/dev/ttyLP3");
    // An empty string counts as set and is kept; only null or invalid text gives the default.
    EXPECT_EQ(ck::config_from("", nullptr).uart, "");
    EXPECT_EQ(ck::config_from("/dev/ttyUSB0", nullptr).uart, "/dev/ttyUSB0");
    EXPECT_EQ(ck::config_from("/dev/tty\xc3\xa9", nullptr).uart, "/dev/tty\xc3\xa9");
    // Not valid text: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
    for (const char* bad : {"/dev/\x80", "/dev/\xc0\xaf", "/dev/\xed\xa0\x80", "/dev/\xe4\xb8"}) {
        EXPECT_EQ(ck::config_from(bad, nullptr).uart, "/dev/ttyLP3") << bad;
    }
}

TEST(Config, ReadsTheEnvironment) {
    ::setenv("BMS_UART", "/dev/ttyS1", 1);
    ::setenv("BMS_BAUD", "+57600", 1);
    const auto c = ck::read_config();
    EXPECT_EQ(c.uart, "/dev/ttyS1");
    EXPECT_EQ(c.baud, 57600u);
    ::unsetenv("BMS_UART");
    ::unsetenv("BMS_BAUD");
    // Reading again after the variables are removed shows that the earlier values are not cached.
    EXPECT_EQ(ck::read_config().uart, "/dev/ttyLP3");
}

// One past the maximum yields no value, and leading zeros stay decimal: "00042" is 42, not octal
// 34.
TEST(Config, U64Parse) {
    EXPECT_EQ(ck::parse_u64("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
    EXPECT_EQ(ck::parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(ck::parse_u64("+30000000"), std::optional<std::uint64_t>(30000000));
    EXPECT_EQ(ck::parse_u64("00042"), std::optional<std::uint64_t>(42));
}
