/*
 * Turns a service event into one log line: a level, a fixed message and the event's data as named
 * text fields. describe() visits the variant with one lambda per alternative, so an event type
 * added to ServiceEvent without a lambda here stops the build. Codes and bit masks are written in
 * hex, other numbers in decimal, and enum values through their text functions. Nothing is kept
 * between calls.
 */
#include <cstdio>
#include <string>

#include "engine/power_policy.hpp"
#include "engine/types.hpp"

namespace ck {

namespace {

// Falls back to two hex digits when the code has no name, so an unnamed command 10 is logged as
// 0x0A. The longest such text takes five bytes with its terminator, which fits the buffer.
std::string command_field(std::uint8_t command) {
    if (auto name = bms::command_name(command)) return std::string(*name);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", command);
    return buf;
}

// Inherits the call operators of all the lambdas; the using declaration puts them into one
// overload set, without which a call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself (the fuzz build).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Messages and field names are views of string literals, so the line outlives the event; the field
// values are strings of their own.
EventLine describe(const ServiceEvent& e) {
    return std::visit(
        Overloaded{
            [](const sev::LeaseExpired& ev) {
                return EventLine{EventLevel::Warn,
                                 "租期到期，服務端已強制關閉面板電源",
                                 {{"client", ev.holder}}};
            },
            [](const sev::HolderGone& ev) {
                return EventLine{EventLevel::Warn,
                                 "租約持有者已離線，服務端已強制關閉面板電源",
                                 {{"client", ev.holder}}};
            },
            [](const sev::ReadbackMismatch& ev) {
                return EventLine{EventLevel::Warn,
                                 "回讀顯示面板電源未關閉，重送關閉指令",
                                 {{"attempt", std::to_string(ev.attempt)}}};
            },
            [](const sev::PanelOffFailed&) {
                return EventLine{
                    EventLevel::Warn, "面板電源連續多次未能關閉——需要人工介入，裝置將持續耗電", {}};
            },
            [](const sev::TransactionTimeout& ev) {
                // The only event logged at debug level.
                return EventLine{EventLevel::Debug,
                                 "交易逾時",
                                 {{"command", command_field(ev.command)},
                                  {"attempt", std::to_string(ev.attempt)}}};
            },
            [](const sev::HealthChanged& ev) {
                return EventLine{EventLevel::Info,
                                 "健康度變化",
                                 {{"from", std::string(health_text(ev.from))},
                                  {"to", std::string(health_text(ev.to))}}};
            },
            [](const sev::CommandUnsupported& ev) {
                return EventLine{EventLevel::Warn,
                                 "電池板韌體不支援此指令，已停止輪詢；面板電源狀態將無法閉環驗證",
                                 {{"command", command_field(ev.command)}}};
            },
            [](const sev::ShutdownRequested&) {
                return EventLine{EventLevel::Warn, "電池板回報關機流程已啟動，20 秒後斷電", {}};
            },
            [](const sev::ChargingChanged& ev) {
                return EventLine{EventLevel::Info,
                                 "充放電狀態變化",
                                 {{"charging", ev.charging ? "true" : "false"}}};
            },
            [](const sev::SwitchOnRejected& ev) {
                return EventLine{EventLevel::Warn,
                                 "電池板拒絕開啟面板電源，租約已取消",
                                 {{"client", ev.client}, {"handle", std::to_string(ev.handle)}}};
            },
            [](const sev::WarningLevelChanged& ev) {
                // Only a rise that ends at critical or action warns: low to critical does, while
                // none to low and critical to low are logged as information.
                const bool worse = ev.to > ev.from && ev.to >= power::WarningLevel::critical;
                return EventLine{worse ? EventLevel::Warn : EventLevel::Info,
                                 "電量警示等級變化",
                                 {{"from", std::string(power::warning_level_text(ev.from))},
                                  {"to", std::string(power::warning_level_text(ev.to))},
                                  {"soc", std::to_string(ev.soc)}}};
            },
            [](const sev::LowBatteryShutdown& ev) {
                char work_state[16];
                // Zero-padded to eight digits so that each bit keeps its place: bit 24 alone
                // prints as 0x01000000. With the terminator that is 11 of the 16 bytes.
                std::snprintf(work_state, sizeof work_state, "0x%08X", ev.work_state);
                // A time_to_empty_s of 0 in this line means unknown, not empty.
                return EventLine{EventLevel::Warn,
                                 "電量過低，啟動有序關機並請電池板倒數斷電",
                                 {{"soc", std::to_string(ev.soc)},
                                  {"voltage_mv", std::to_string(ev.voltage_mv)},
                                  {"current_ma", std::to_string(ev.current_ma)},
                                  {"work_state", work_state},
                                  {"time_to_empty_s", std::to_string(ev.time_to_empty_s)},
                                  {"time_uncertainty_s", std::to_string(ev.time_uncertainty_s)}}};
            },
        },
        e);
}

}  // namespace ck
