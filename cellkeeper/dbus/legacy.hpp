// The legacy interface org.battery.ZEVA_6S1P, kept for older clients.
#pragma once

#include <cstdint>
#include <string>

#include "dbus/declare.hpp"

namespace ck::dbus {

// Declared once; the userdata of its handlers is a ServiceObject.
const Interface& legacy_interface();

// "YYYY/MM/DD hh:mm:ss" in UTC for seconds since 1970-01-01; negative counts as 0.
std::string legacy_date_time(std::int64_t seconds);

}  // namespace ck::dbus
