/*
 * Checks the recording reader and writer through their public functions, using text held in
 * memory. Single lines are parsed, written and parsed again; whole recordings go through a string
 * stream; the time lookup runs on rows built by hand. Most tests walk a table in which a null
 * error or an empty index marks the special outcome, so a new case is usually one more table line.
 */
#include "recording.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using recording::Error;
using recording::Row;

// Already in the form format_row produces, with a decimal work state and no trailing zeros in the
// time, so the first test can compare the written text directly.
constexpr const char* kGood = "12.5,25200,-1500,8000,80,100,25,12,0,4200,4201,4202,4203,4204,4205";

TEST(RecordingRow, GoodLineKeepsEveryField) {
    auto parsed = recording::parse_row(kGood);
    // The message after << is evaluated only when the assertion fails, so std::get<Error> is not
    // reached while the variant holds a Row.
    ASSERT_TRUE(std::holds_alternative<Row>(parsed)) << std::get<Error>(parsed).text;
    const Row& r = std::get<Row>(parsed);
    EXPECT_DOUBLE_EQ(r.time_s, 12.5);
    EXPECT_EQ(r.telemetry.voltage_mv, 25200);
    EXPECT_EQ(r.telemetry.current_ma, -1500);
    EXPECT_EQ(r.telemetry.remain_capacity_mah, 8000);
    EXPECT_EQ(r.telemetry.soc, 80);
    EXPECT_EQ(r.telemetry.soh, 100);
    EXPECT_EQ(r.telemetry.temperature_c, 25);
    EXPECT_EQ(r.telemetry.charge_count, 12);
    EXPECT_EQ(r.telemetry.cells_mv[0], 4200);
    EXPECT_EQ(r.telemetry.cells_mv[5], 4205);
    EXPECT_EQ(recording::format_row(r), kGood);
}

TEST(RecordingRow, LinesAtTheEdges) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: accepted and written back unchanged
    };
    // The first two lines sit on the lower and upper limits of the ranges, apart from the cell
    // values in the second. The rejected ones are wrong in a single respect each, so the expected
    // text can name one field or one count.
    const Case cases[] = {
        {"0,0,-32768,0,0,0,-45,0,0,0,0,0,0,0,0", nullptr},
        {"86400.125,65535,32767,65535,255,255,210,65535,4294967295,1,2,3,4,5,6", nullptr},
        {"1,25200,0,8000,80,100,25,12,0x81000005,1,1,1,1,1,1", nullptr},  // hex work state
        {"", "1 fields, expected 15"},
        {"1,25200,0,8000,80,100,25,12,0,1,1,1,1,1", "14 fields, expected 15"},
        {"1,25200,0,8000,80,100,25,12,0,1,1,1,1,1,1,1", "16 fields, expected 15"},
        {"-1,25200,0,8000,80,100,25,12,0,1,1,1,1,1,1", "bad time_s '-1'"},
        {"nan,25200,0,8000,80,100,25,12,0,1,1,1,1,1,1", "bad time_s 'nan'"},
        {"1,65536,0,8000,80,100,25,12,0,1,1,1,1,1,1", "bad voltage_mv '65536'"},
        {"1,25200,32768,8000,80,100,25,12,0,1,1,1,1,1,1", "bad current_ma '32768'"},
        {"1,25200,0,-1,80,100,25,12,0,1,1,1,1,1,1", "bad remain_capacity_mah '-1'"},
        {"1,25200,0,8000,256,100,25,12,0,1,1,1,1,1,1", "bad soc '256'"},
        {"1,25200,0,8000,80,100,-46,12,0,1,1,1,1,1,1", "bad temperature_c '-46'"},
        {"1,25200,0,8000,80,100,25,12,0,1,1,1,1,1,4.2", "bad cell6_mv '4.2'"},
        {"1,25200, 0,8000,80,100,25,12,0,1,1,1,1,1,1", "bad current_ma ' 0'"},
        {"1,25200,,8000,80,100,25,12,0,1,1,1,1,1,1", "bad current_ma ''"},
    };
    for (const auto& c : cases) {
        auto parsed = recording::parse_row(c.line);
        if (c.error == nullptr) {
            ASSERT_TRUE(std::holds_alternative<Row>(parsed)) << c.line;
            auto written = recording::format_row(std::get<Row>(parsed));
            auto again = recording::parse_row(written);
            ASSERT_TRUE(std::holds_alternative<Row>(again)) << written;
            // Rows are compared rather than text, because the spelling may change: 0x81000005 is
            // written back as 2164260869. The times used have at most three decimals, so rounding
            // to milliseconds does not alter them.
            EXPECT_EQ(std::get<Row>(again), std::get<Row>(parsed)) << c.line;
        } else {
            ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << c.line;
            // The exact text is part of what is checked, so rewording a message in parse_row means
            // updating the table.
            EXPECT_EQ(std::get<Error>(parsed).text, c.error) << c.line;
        }
    }
}

TEST(RecordingFile, CommentsHeaderAndOrder) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: two rows, two comments
    };
    const std::string header(recording::kHeader);
    const std::string row0 = "0,25200,-1500,8000,80,100,25,12,0,1,1,1,1,1,1\n";
    // Ends in a carriage return and line feed while row0 has a plain line feed, so one input mixes
    // both line ends.
    const std::string row1 = "1.5,25100,-1500,7999,80,100,25,12,0,1,1,1,1,1,1\r\n";
    const Case cases[] = {
        {"# source\n" + header + "\n" + row0 + "# gap\n" + row1, nullptr},
        {"# source\r\n" + header + "\r\n" + row0 + row1 + "# end", nullptr},
        {row0, "line 1: not the recording header"},
        {"# only a comment\n", "no recording header"},
        {header + ",extra\n" + row0, "line 1: not the recording header"},
        {header + "\n" + row1 + row0, "line 3: time_s goes back"},
        {header + "\n" + row0 + "\n", "line 3: 1 fields, expected 15"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        auto rec = recording::read(in);
        if (c.error == nullptr) {
            ASSERT_TRUE(std::holds_alternative<recording::Recording>(rec))
                << std::get<Error>(rec).text;
            const auto& r = std::get<recording::Recording>(rec);
            EXPECT_EQ(r.rows.size(), 2u);
            EXPECT_EQ(r.comments.size(), 2u);
        } else {
            ASSERT_TRUE(std::holds_alternative<Error>(rec)) << c.text;
            // No path stands before the text, since read is called directly and read_file is what
            // adds it.
            EXPECT_EQ(std::get<Error>(rec).text, c.error);
        }
    }
}

TEST(RecordingFile, RowInForceIsTheLatestAtOrBefore) {
    std::vector<Row> rows(3);
    // Two rows share time 20 to pin down which of them wins.
    rows[0].time_s = 10, rows[1].time_s = 20, rows[2].time_s = 20;
    struct Case {
        double t;
        std::optional<std::size_t> index;
    };
    // 9.999 falls just before the first row and gives no index, 19.5 still belongs to row 0, 20
    // picks the later duplicate, and a time far past the end stays on the last row.
    const Case cases[] = {{0, std::nullopt}, {9.999, std::nullopt}, {10, 0}, {19.5, 0}, {20, 2},
                          {1e9, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(recording::row_at(rows, c.t), c.index) << c.t;
}

}  // namespace
