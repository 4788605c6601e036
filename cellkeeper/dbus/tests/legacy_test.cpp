#include <gtest/gtest.h>

#include "dbus/legacy.hpp"

namespace {

TEST(LegacyDateTime, CivilDatesInUtc) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970/01/01 00:00:00"},          {86399, "1970/01/01 23:59:59"},
        {86400, "1970/01/02 00:00:00"},      {1714719849, "2024/05/03 07:04:09"},
        {951782400, "2000/02/29 00:00:00"},   // leap day of a 400-year leap year
        {4107542400, "2100/03/01 00:00:00"},  // 2100 is not a leap year
        {1709251199, "2024/02/29 23:59:59"}, {253402300799, "9999/12/31 23:59:59"},
        {-1, "1970/01/01 00:00:00"},  // a clock set before 1970 counts as 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(ck::dbus::legacy_date_time(c.seconds), c.text) << c.seconds;
}

}  // namespace
