/*
 * Serves the legacy D-Bus interface by mapping its method names to small reading functions and to
 * requests. A read goes through read_method to start_read, which posts a LegacyCall request and
 * replies from the current BoardState without waiting for it. A command goes through
 * start_command, which submits a request whose Reply becomes a plain status string. The two
 * properties use the same flag helpers as the matching methods, so both routes derive their value
 * alike.
 */
#include "dbus/legacy.hpp"

#include <ctime>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dbus/object.hpp"

namespace ck::dbus {

std::string legacy_date_time(std::int64_t seconds) {
    // Clamping keeps the remainder below from turning negative, as C++ division rounds toward
    // zero.
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t sod = seconds % 86400;
    // Proleptic Gregorian civil-from-days, day 0 = 1970-01-01.
    const std::int64_t z = days + 719468;
    // z counts days from 1 March of year 0, which puts a leap day at the end of its year. An era
    // is 400 years, or 146097 days. For 2000-02-29, days is 11016, z is 730484, era is 4 and doe
    // is 146096, the last day of its era.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days gathered so far before dividing by 365. The last term matters on an
    // era's final day: with doe 146096 the sum is 145999, giving year 399 instead of 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and the five months from March span 153 days. With doy 365, mp
    // is 11, day is 365 - 337 + 1 = 29 and month is 2; January and February belong to the next
    // civil year, hence 2000.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", year, month, day, sod / 3600,
                       sod % 3600 / 60, sod % 60);
}

namespace {

using Answer = std::variant<std::string, std::int32_t, std::uint32_t>;
using ReadFn = Answer (*)(const BoardState&);

// The sd-bus call is variadic, so the type letter must match the argument exactly; the branch on
// the held type picks s, i or u. That type must also agree with the out type declared in the
// table.
int reply_with(sd_bus_message* m, const Answer& a) {
    return std::visit(
        [m](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return sd_bus_reply_method_return(m, "s", v.c_str());
            } else {
                return sd_bus_reply_method_return(m, std::is_same_v<T, std::int32_t> ? "i" : "u",
                                                  v);
            }
        },
        a);
}

// A legacy getter tells the loop that a legacy client is active, then answers from the
// published state at once.
int start_read(sd_bus_message* m, void* userdata, ReadFn read) {
    auto& o = service_object(userdata);
    (void)submit(o.conn->executor(), o.requests, Request{req::LegacyCall{}, {}, false});
    return reply_with(m, read(o.state.peek()));
}

// A failed command still gets a normal reply, not a D-Bus error, so clients have to compare the
// string.
int reply_status(sd_bus_message* call, const Reply& reply) {
    return sd_bus_reply_method_return(call, "s", reply.ok ? "success" : "failed");
}

// A legacy command is counted as a legacy call and does its work in one request.
int start_command(sd_bus_message* m, void* userdata, RequestKind kind) {
    return submit_call(m, service_object(userdata), std::move(kind), true, reply_status);
}

// One method handler per reading function.
template <ReadFn F>
int read_method(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return start_read(m, userdata, F);
}

// "1017" for bytes 10 and 17; empty when the version is not known.
std::string short_fw(const BoardState& s) {
    // Each byte is padded to at least two digits, so 7 and 3 give "0703".
    return s.fw_version ? fmt::format("{:02}{:02}", (*s.fw_version)[0], (*s.fw_version)[1])
                        : std::string();
}

// An unknown power status reads as 0, the same as a clear bit; 0x03 gives 1 and 0x01 gives 0.
std::int32_t power_key_flag(const BoardState& s) {
    return s.power_status && (*s.power_status & 0x02) ? 1 : 0;
}

std::int32_t tty_flag(const BoardState& s) {
    return s.health == Health::no_device ? 0 : 1;
}

// Every field is widened to int32 so that the reply matches the declared type i. Without telemetry
// the answer is 0, which a client cannot tell from a measured zero.
template <auto Field>
Answer telemetry_field(const BoardState& s) {
    return s.telemetry ? std::int32_t((*s.telemetry).*Field) : std::int32_t{0};
}

template <int Cell>
Answer cell(const BoardState& s) {
    return s.telemetry ? std::int32_t(s.telemetry->cells_mv[Cell]) : std::int32_t{0};
}

// Picks one bit of the word that GetBMS_Value returns whole. With work_state 0x1100, bits 8 and 12
// are set, so GetChargeShortCircuit and GetChargeOvertemperature answer 1 and the other bit
// getters 0.
template <int Bit>
Answer work_bit(const BoardState& s) {
    return std::int32_t((s.work_state >> Bit) & 1u);
}

// An unknown version gives "unknown" here but an empty string from GetFwVersion.
Answer hello(const BoardState& s) {
    return s.fw_version ? short_fw(s) : std::string("unknown");
}
Answer req_bms(const BoardState&) {
    return std::string("ok");
}
// Reads the host's clock, not the board state, and formats it in UTC.
Answer date_time(const BoardState&) {
    std::timespec ts{};
    (void)std::timespec_get(&ts, TIME_UTC);
    return legacy_date_time(ts.tv_sec);
}
Answer get_power_key(const BoardState& s) {
    return power_key_flag(s);
}
Answer get_fw_version(const BoardState& s) {
    return short_fw(s);
}
Answer get_bms_value(const BoardState& s) {
    return s.work_state;
}
Answer get_open_tty(const BoardState& s) {
    return tty_flag(s);
}

int panel_on(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& o = service_object(userdata);
    // The request carries the caller's name and the bus, the same pair that panel_off sends, so a
    // release has to come from the same caller to name the same client.
    return start_command(m, userdata, req::Acquire{sender_of(m), 330000, o.bus});
}

int panel_off(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& o = service_object(userdata);
    return start_command(m, userdata, req::ReleaseByClient{sender_of(m), o.bus});
}

int power_off(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return start_command(
        m, userdata,
        req::BoardCommand{2, sender_of(m), service_object(userdata).bus, std::nullopt});
}

// sd-bus has already opened a value of the declared type in the reply, so exactly one i must be
// appended. Unlike the method GetPowerKey, this getter posts no LegacyCall itself.
int get_power_key_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", power_key_flag(snapshot(userdata)));
}

int get_open_tty_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", tty_flag(snapshot(userdata)));
}

using bms::Telemetry;

// Fits just those handlers whose Answer holds an int32, since the declared result is i.
Member int_getter(const char* name, sd_bus_message_handler_t h) {
    return method(name, {out("i")}, h);
}

}  // namespace

// Built on the first call and kept until the program exits, so the vtable pointers stay valid
// after registration. A new entry's out type must match what its handler replies. Bits without a
// getter of their own, such as 7, show up in GetBMS_Value alone.
const Interface& legacy_interface() {
    static const Interface iface{
        kLegacyInterface,
        {
            method("Hello", {in("_greeting", "s"), out("s")}, read_method<hello>),
            method("Req_BMS", {in("_greeting", "s"), out("s")}, read_method<req_bms>),
            method("BMS_CMD_12V_ON", {out("s")}, panel_on),
            method("BMS_CMD_12V_OFF", {out("s")}, panel_off),
            method("BMS_CMD_Pw_Off", {out("s")}, power_off),
            method("GetDateTime", {out("s")}, read_method<date_time>,
                   {" 舊介面的「時間」欄位。",
                    " 舊版 C 服務這裡回的是**主機自己的 localtime**，從來不是電池板的時間",
                    " ——協定裡根本沒有讀取 RTC 的指令。保留只為相容，格式沿用舊版。"}),
            method("GetPowerKey", {out("i")}, read_method<get_power_key>,
                   {" 實體電源鍵是否啟用（取自電源狀態位回讀）。"}),
            method("GetFwVersion", {out("s")}, read_method<get_fw_version>),
            int_getter("GetVoltage", read_method<telemetry_field<&Telemetry::voltage_mv>>),
            int_getter("GetCurrent", read_method<telemetry_field<&Telemetry::current_ma>>),
            int_getter("GetTemperature", read_method<telemetry_field<&Telemetry::temperature_c>>),
            int_getter("GetSOC", read_method<telemetry_field<&Telemetry::soc>>),
            int_getter("GetSOH", read_method<telemetry_field<&Telemetry::soh>>),
            int_getter("GetRemain_capacity",
                       read_method<telemetry_field<&Telemetry::remain_capacity_mah>>),
            int_getter("GetCharge_Count", read_method<telemetry_field<&Telemetry::charge_count>>),
            method("GetBMS_Value", {out("u")}, read_method<get_bms_value>),
            int_getter("GetVoltage_Cell01", read_method<cell<0>>),
            int_getter("GetVoltage_Cell02", read_method<cell<1>>),
            int_getter("GetVoltage_Cell03", read_method<cell<2>>),
            int_getter("GetVoltage_Cell04", read_method<cell<3>>),
            int_getter("GetVoltage_Cell05", read_method<cell<4>>),
            int_getter("GetVoltage_Cell06", read_method<cell<5>>),
            int_getter("GetUndervoltageProtection", read_method<work_bit<0>>),
            int_getter("GetOvervoltageProtection", read_method<work_bit<1>>),
            int_getter("GetChargeOvercurrent", read_method<work_bit<2>>),
            int_getter("GetSecondaryChargeOvercurrent", read_method<work_bit<3>>),
            int_getter("GetDischargeOvercurrent", read_method<work_bit<4>>),
            int_getter("GetSecondaryDischargeOvercurrent", read_method<work_bit<5>>),
            int_getter("GetDischargeOverload", read_method<work_bit<6>>),
            int_getter("GetChargeShortCircuit", read_method<work_bit<8>>),
            int_getter("GetDischargeShortCircuit", read_method<work_bit<10>>),
            int_getter("GetChargeOvertemperature", read_method<work_bit<12>>),
            int_getter("GetDischargeOvertemperature", read_method<work_bit<13>>),
            int_getter("GetMOSovertemperature", read_method<work_bit<16>>),
            int_getter("GetChargeTimeout", read_method<work_bit<20>>),
            int_getter("GetCapacityOvercharge", read_method<work_bit<22>>),
            int_getter("GetCell_Mix_UV", read_method<work_bit<24>>),
            int_getter("GetCell_Max_OV", read_method<work_bit<25>>),
            int_getter("GetChargeLowTemperature", read_method<work_bit<26>>),
            int_getter("GetDischargeLowTemperature", read_method<work_bit<27>>),
            int_getter("GetDisChargeBatteryTemperature", read_method<work_bit<28>>),
            int_getter("GetChargeBatteryTemperature", read_method<work_bit<29>>),
            int_getter("GetDisChargeCurrentOver", read_method<work_bit<30>>),
            int_getter("GetChargeCurrentOver", read_method<work_bit<31>>),
            int_getter("GetOpen_tty", read_method<get_open_tty>),
            signal("BMS_Req_Power_OFF", {in("state", "s"), in("value", "i")},
                   {" 電源鍵長按導致的關機請求"}),
            signal("Battery_Charging", {in("state", "s"), in("current", "i")}),
            signal("Battery_Discharge", {in("state", "s"), in("current", "i")}),
            property("Power_Key", "i", get_power_key_property, false),
            property("open_tty", "i", get_open_tty_property, false),
        }};
    return iface;
}

}  // namespace ck::dbus
