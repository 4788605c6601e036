/*
 * Feeds environment file texts to the two parsers and compares the accepted values and the
 * rejected lines with expected ones. A table of cases covers the parser with fixed fields for port
 * and baud; a single text then covers the one that takes a list of keys. Both report a refused
 * line as the key plus its line number, counted from 1.
 */
#include "environment_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Rows are filled by position, and uart and baud have the same type, so swapping them still
// compiles.
struct Case {
    const char* name;
    const char* text;
    // Unset means no line gave an accepted value; an empty string means a line set it to nothing.
    // The parser must keep the two apart.
    std::optional<std::string> uart;
    std::optional<std::string> baud;
    // Compared in order with repeats kept: three bad lines for two keys give three entries.
    Texts rejected;
};

TEST(EnvironmentFile, ReadsWhatTheServiceManagerReadsTheSameWay) {
    const Case cases[] = {
        {"empty file", "", {}, {}, {}},
        {"bare values", "BMS_UART=/dev/ttyS1\nBMS_BAUD=9600\n", "/dev/ttyS1", "9600", {}},
        {"no final newline, CRLF",
         "BMS_BAUD=57600\r\nBMS_UART=/dev/ttyS2",
         "/dev/ttyS2",
         "57600",
         {}},
        {"blanks around key, = and value", "  BMS_UART =\t/dev/ttyS3  \n", "/dev/ttyS3", {}, {}},
        {"quoted values",
         "BMS_UART=\"/dev/tty S4\"\nBMS_BAUD='19200'\n",
         "/dev/tty S4",
         "19200",
         {}},
        {"empty value is kept", "BMS_UART=\n", "", {}, {}},
        {"empty quotes", "BMS_UART=''\n", "", {}, {}},
        {"the later line wins", "BMS_UART=/dev/a\nBMS_UART=/dev/b\n", "/dev/b", {}, {}},
        {"comments and other settings",
         "# BMS_UART=/dev/no\n ; BMS_BAUD=1\nBMS_POWER_POLICY=notify\nCELLKEEPER_LOG=debug\n"
         "junk line\nBMS_BAUD=38400\n",
         {},
         "38400",
         {}},
        {"names are exact",
         "bms_uart=/dev/x\nexport BMS_UART=/dev/y\nBMS_UARTX=/dev/z\n",
         {},
         {},
         {}},
        {"escapes are not plain", "BMS_UART=/dev/tty\\S5\n", {}, {}, {"BMS_UART（第 1 行）"}},
        {"unbalanced or mixed quotes",
         "BMS_UART=\"/dev/a\nBMS_BAUD='9600\"\nBMS_UART=\"\n",
         {},
         {},
         {"BMS_UART（第 1 行）", "BMS_BAUD（第 2 行）", "BMS_UART（第 3 行）"}},
        {"quotes inside a bare value", "BMS_UART=/dev/a\"b\n", {}, {}, {"BMS_UART（第 1 行）"}},
        // The service manager joins a line ending in a backslash with the next one: the second
        // line below belongs to the comment (or to OTHER's value), not a setting of its own.
        {"continued comment", "# note \\\nBMS_UART=/dev/hidden\n", {}, {}, {"BMS_UART（第 2 行）"}},
        {"continued value",
         "OTHER=a\\\nBMS_BAUD=1200\nBMS_UART=/dev/ok\n",
         "/dev/ok",
         {},
         {"BMS_BAUD（第 2 行）"}},
        {"a rejected line keeps the earlier value",
         "BMS_UART=/dev/good\nBMS_UART=/dev/\\bad\n",
         "/dev/good",
         {},
         {"BMS_UART（第 2 行）"}},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
    // name tells which one failed.
    for (const auto& c : cases) {
        const auto got = ck::parse_environment_file(c.text);
        EXPECT_EQ(got.uart, c.uart) << c.name;
        EXPECT_EQ(got.baud, c.baud) << c.name;
        EXPECT_EQ(got.rejected, c.rejected) << c.name;
    }
}

// The same rules for other keys: the low-battery settings, as the tool reads them.
TEST(EnvironmentFile, ValuesOfOtherKeys) {
    const auto got = ck::environment_values(
        "BMS_POWER_POLICY=shutdown\nBMS_LOW_PERCENT='30'\nBMS_UART=/dev/x\nBMS_LOW_PERCENT=25\n"
        "BMS_ACTION_PERCENT=\"7\n",
        {"BMS_POWER_POLICY", "BMS_LOW_PERCENT", "BMS_ACTION_PERCENT"});
    // The comparator is part of the map's type, and == needs the same type on both sides.
    const std::map<std::string, std::string, std::less<>> values{{"BMS_POWER_POLICY", "shutdown"},
                                                                 {"BMS_LOW_PERCENT", "25"}};
    EXPECT_EQ(got.values, values);
    EXPECT_EQ(got.rejected, Texts{"BMS_ACTION_PERCENT（第 5 行）"});
}

}  // namespace
