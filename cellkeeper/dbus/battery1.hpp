// The current interface org.kovra.Battery1.
#pragma once

#include <array>

#include "dbus/declare.hpp"

namespace ck::dbus {

// Declared once; the userdata of its handlers is a ServiceObject.
const Interface& battery1_interface();

// The properties announced by PropertiesChanged, in the order they are announced.
inline constexpr std::array<const char*, 8> kAnnouncedProperties = {
    "Health", "Telemetry",   "PanelPower",   "Protections",
    "Alarms", "PowerStatus", "LastUpdateMs", "Stats"};

}  // namespace ck::dbus
