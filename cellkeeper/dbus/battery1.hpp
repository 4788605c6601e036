// The current interface org.kovra.Battery1.
#pragma once

#include "dbus/declare.hpp"

namespace ck::dbus {

// Declared once; the userdata of its handlers is a ServiceObject. The properties declared
// announced are the ones the change publisher announces.
const Interface& battery1_interface();

}  // namespace ck::dbus
