// The record command's line and the rows it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record.hpp"

namespace cellprobe {
namespace {

TEST(Record, CommandLine) {
    struct Case {
        std::vector<std::string> argv;
        bool record;
        std::string path;
        std::optional<std::uint32_t> seconds;
        std::string error;
    };
    // A leading --help leaves record false, while --json before the word is refused but still
    // finds the command. The path is filled in even when another argument is wrong, and seconds
    // stays empty on an error. The range ends at 2^32 - 1: 4294967295 passes and 4294967296 does
    // not, nor does 0 or a leading plus.
    const Case cases[] = {
        {{"status"}, false, "", {}, ""},
        {{"--help", "record", "a.csv"}, false, "", {}, ""},
        {{"record", "a.csv"}, true, "a.csv", {}, ""},
        {{"record", "a.csv", "--seconds", "30"}, true, "a.csv", 30, ""},
        {{"record", "--seconds=+5", "a.csv"},
         true,
         "a.csv",
         {},
         "秒數要是 1 到 4294967295 的整數，不是「+5」"},
        {{"record", "--seconds=4294967295", "a.csv"}, true, "a.csv", 4294967295u, ""},
        {{"record"}, true, "", {}, "record 要接檔案路徑"},
        {{"record", ""}, true, "", {}, "檔案路徑不能是空字串"},
        {{"record", "a.csv", "--seconds"}, true, "a.csv", {}, "--seconds 後面要接秒數"},
        {{"record", "a.csv", "--seconds", "0"},
         true,
         "a.csv",
         {},
         "秒數要是 1 到 4294967295 的整數，不是「0」"},
        {{"record", "a.csv", "--seconds", "4294967296"},
         true,
         "a.csv",
         {},
         "秒數要是 1 到 4294967295 的整數，不是「4294967296」"},
        {{"record", "a.csv", "b.csv"}, true, "a.csv", {}, "多餘的參數：b.csv"},
        {{"--json", "record", "a.csv"}, true, "a.csv", {}, "未知的選項：--json"},
        {{"record", "a.csv", "--secs", "3"}, true, "a.csv", {}, "未知的選項：--secs"},
    };
    for (const Case& c : cases) {
        const RecordArgs a = parse_record_args(c.argv);
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        EXPECT_EQ(a.record, c.record);
        EXPECT_EQ(a.path, c.path);
        EXPECT_EQ(a.seconds, c.seconds);
        EXPECT_EQ(a.usage_error, c.error);
    }
}

TEST(Record, RowFromTheProperties) {
    Array cells;
    for (std::uint32_t mv : {4100u, 4110u, 4120u, 4130u, 4140u, 4150u})
        cells.items.push_back(Value{mv});
    PropMap t{{"voltage_mv", Value{std::int32_t{24750}}},
              {"current_ma", Value{std::int32_t{-7650}}},
              {"remain_capacity_mah", Value{std::int32_t{5000}}},
              {"charge_count", Value{std::int32_t{33}}},
              {"temperature_c", Value{std::int32_t{-5}}},
              {"soc", Value{std::int32_t{60}}},
              {"soh", Value{std::int32_t{97}}},
              {"cells_mv", Value{cells}}};
    // The first column is the difference of the last two arguments, 12'345'678 - 12'300'000 =
    // 45'678, printed with three decimals as 45.678. The second argument, 0x81000005, comes out in
    // decimal as 2164260869. The columns have an order of their own, not that of the map:
    // temperature follows soh, and charge_count stands just before the decimal word.
    auto row = record_row(t, 0x81000005u, 12'345'678, 12'300'000);
    ASSERT_TRUE(row);
    EXPECT_EQ(recording::format_row(*row),
              "45.678,24750,-7650,5000,60,97,-5,33,2164260869,4100,4110,4120,4130,4140,4150");
    // What is written reads back as the same row.
    auto back = recording::parse_row(recording::format_row(*row));
    ASSERT_TRUE(std::holds_alternative<recording::Row>(back));
    EXPECT_EQ(std::get<recording::Row>(back), *row);

    // Before any telemetry, or with a field of another type: no row.
    EXPECT_FALSE(record_row({}, 0, 1, 1));
    // soc has to be an int32. A uint32 60 costs the whole row, where a reader such as dict_i32
    // would give 0 and let a false charge into the recording.
    t["soc"] = Value{std::uint32_t{60}};
    EXPECT_FALSE(record_row(t, 0, 1, 1));
}

}  // namespace
}  // namespace cellprobe
