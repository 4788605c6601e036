/*
 * Serves a D-Bus interface: method calls become requests to the service loop, while property reads
 * are answered at once from the state snapshot or a constant. A handler reads its arguments and
 * goes through start_call to submit_call, which queues a Request and leaves answer_call waiting to
 * write the reply. Board commands first need the caller's user id, which look_up_uid fetches into
 * the uids map. The map, the channel and the connection are shared through the ServiceObject,
 * which must outlive the lookups that point to it.
 */
#include "dbus/battery1.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dbus/object.hpp"
#include "engine/power_policy.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

namespace ck::dbus {

namespace {

// Both parameters are taken by value, so the request and its own channel handle live in the
// coroutine frame while it waits for room.
asio::awaitable<void> send_later(RequestTx requests, Request request) {
    (void)co_await requests.send(std::move(request));
}

// Answers one method call once the loop has answered its request.
asio::awaitable<void> answer_call(std::shared_ptr<Connection> conn, MessageRef call,
                                  runtime::oneshot::Receiver<Reply> answer, ReplyWriter write) {
    // An empty result means that no Reply arrived; it becomes a service-stopped failure so that
    // the caller still gets an answer.
    auto reply = co_await answer.receive();
    (void)write(call.get(), reply ? *reply : Reply::failure(failure::kServiceStopped));
    conn->flush();
}

}  // namespace

namespace {

constexpr auto kUidLookupLimit = std::chrono::seconds(5);
// Known users kept per connection before the known ones are forgotten (and asked again).
constexpr std::size_t kMaxKnownUids = 4096;

// Asks the bus daemon for the user of `sender` (GetConnectionUnixUser) without blocking the
// loop, then hands on the board commands that waited for it, in their order.
asio::awaitable<void> look_up_uid(std::shared_ptr<Connection> conn, ServiceObject* o,
                                  std::string sender) {
    // Declared before call, whose check writes to it by reference: locals are destroyed in reverse
    // order, so the callback is cancelled while uid still exists.
    std::optional<std::uint32_t> uid;
    AsyncCall call(conn->executor());
    call.check = [&uid](sd_bus_message* m) -> std::optional<std::string> {
        std::uint32_t u = 0;
        if (sd_bus_message_read(m, "u", &u) < 0) return std::string("unreadable reply");
        uid = u;
        return std::nullopt;
    };
    if (sd_bus_call_method_async(conn->bus(), call.slot(), "org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixUser", AsyncCall::on_reply, &call, "s",
                                 sender.c_str()) >= 0) {
        conn->flush();
        // A lookup that fails or takes longer than five seconds leaves uid empty, as does a call
        // that could not be sent. The waiting commands are run all the same.
        if (co_await call.outcome(kUidLookupLimit)) uid.reset();
    }
    // Looked up only now, since the map may have changed during the wait. Without the entry there
    // is no queue left to hand on.
    auto it = o->uids.find(sender);
    if (it == o->uids.end()) co_return;
    // Set before the queue runs: each closure calls submit_call again, and a command whose uid
    // stayed empty would be queued once more if the entry were not yet known.
    it->second.known = true;
    it->second.uid = uid;
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (auto& submit_now : waiting)
        submit_now();
    // Found afresh because submit_call can erase known entries through forget_known_uids, which
    // would leave the old iterator dangling. An entry marked gone is dropped at this point, after
    // its waiting commands have run.
    if (it = o->uids.find(sender); it != o->uids.end() && it->second.gone) o->uids.erase(it);
}

// Does nothing below 4096 entries. At the limit it drops the known entries but keeps those whose
// lookup is still running, because they hold the commands that wait for it.
void forget_known_uids(ServiceObject& o) {
    if (o.uids.size() < kMaxKnownUids) return;
    std::erase_if(o.uids, [](const auto& entry) { return entry.second.known; });
}

}  // namespace

// True means that the request was accepted, not that it was carried out. With room it is queued
// before returning, which keeps the order of the calls; otherwise a task waits in the caller's
// place.
bool submit(const asio::any_io_executor& ex, RequestTx& requests, Request request) {
    if (requests.is_closed()) return false;
    if (requests.has_room()) return requests.try_send(std::move(request));
    runtime::spawn(ex, send_later(requests, std::move(request)));
    return true;
}

// Returning 1 tells sd-bus that the call is handled, although the reply may be written later. A
// board command without a user id is parked on its sender's entry and comes back through this
// function after the lookup. For example, two commands sent back to back by a new client start one
// lookup and then run in the order they came.
int submit_call(sd_bus_message* call, ServiceObject& o, RequestKind kind, bool legacy_call,
                ReplyWriter write) {
    if (auto* command = std::get_if<req::BoardCommand>(&kind); command && !command->uid) {
        // Must come before the entry is taken by reference below, since erasing it would leave the
        // reference dangling.
        forget_known_uids(o);
        const std::string sender = command->client;
        CallerUid& caller = o.uids[sender];
        if (!caller.known) {
            // Apart from o, the closure owns what it needs, as the handler returns before it runs.
            // MessageRef can only be moved, so a shared_ptr holds it to keep the closure copyable.
            caller.waiting.push_back(
                [&o, message = std::make_shared<MessageRef>(call), kind, legacy_call, write] {
                    RequestKind with_uid = kind;
                    std::get<req::BoardCommand>(with_uid).uid =
                        o.uids[std::get<req::BoardCommand>(kind).client].uid;
                    (void)submit_call(message->get(), o, std::move(with_uid), legacy_call, write);
                });
            if (!caller.asked) {
                caller.asked = true;
                runtime::spawn(o.conn->executor(),
                               look_up_uid(o.conn->shared_from_this(), &o, sender));
            }
            return 1;
        }
        command->uid = caller.uid;
    }
    auto [slot, answer] = runtime::oneshot::make_oneshot<Reply>(o.conn->executor());
    if (!submit(o.conn->executor(), o.requests,
                Request{std::move(kind), std::move(slot), legacy_call})) {
        (void)write(call, Reply::failure(failure::kServiceStopped));
        return 1;
    }
    runtime::spawn(o.conn->executor(), answer_call(o.conn->shared_from_this(), MessageRef(call),
                                                   std::move(answer), write));
    return 1;
}

namespace {

// The two masks split the 32 bits of work_state without overlap, and the bits keep their
// positions: 0x01000002 reads as 0x01000000 from Alarms and 0x00000002 from Protections.
constexpr std::uint32_t kProtectionMask = 0x00FFFFFFu;
constexpr std::uint32_t kAlarmMask = 0xFF000000u;

int reply_plain(sd_bus_message* call, const Reply& reply) {
    // The error text is passed as an argument to "%s", so a percent sign in it is not taken as a
    // format.
    if (!reply.ok)
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "%s", reply.error.c_str());
    return sd_bus_reply_method_return(call, "");
}

int reply_handle(sd_bus_message* call, const Reply& reply) {
    if (!reply.ok) return reply_plain(call, reply);
    return sd_bus_reply_method_return(call, "u", reply.value);
}

int start_call(sd_bus_message* m, void* userdata, RequestKind kind, bool returns_handle) {
    return submit_call(m, service_object(userdata), std::move(kind), false,
                       returns_handle ? reply_handle : reply_plain);
}

int acquire_panel_power(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::uint32_t timeout_ms = 0;
    // A negative return from a handler makes sd-bus answer the call with an error, so an
    // unreadable argument does not become a request.
    int r = sd_bus_message_read(m, "u", &timeout_ms);
    if (r < 0) return r;
    return start_call(m, userdata,
                      req::Acquire{sender_of(m), timeout_ms, service_object(userdata).bus}, true);
}

int release_panel_power(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::uint32_t handle = 0;
    int r = sd_bus_message_read(m, "u", &handle);
    if (r < 0) return r;
    return start_call(m, userdata, req::Release{handle, sender_of(m), service_object(userdata).bus},
                      false);
}

// Shares BoardCommand with set_power_key_enabled: code 2 here, 1 or 0 there. The empty uid is what
// makes submit_call look up the caller first.
int request_power_off(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return start_call(
        m, userdata, req::BoardCommand{2, sender_of(m), service_object(userdata).bus, std::nullopt},
        false);
}

int set_power_key_enabled(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // sd-bus stores a "b" as an int, so a bool here would be overrun.
    int enabled = 0;
    int r = sd_bus_message_read(m, "b", &enabled);
    if (r < 0) return r;
    return start_call(m, userdata,
                      req::BoardCommand{std::uint8_t(enabled ? 1 : 0), sender_of(m),
                                        service_object(userdata).bus, std::nullopt},
                      false);
}

// Gives each getter the parameter list of an sd-bus property callback. A getter appends one value
// of its declared type and returns the result of that.
#define CK_GETTER(fn)                                                                             \
    int fn(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, \
           sd_bus_error*)

CK_GETTER(get_alarms) {
    return sd_bus_message_append(reply, "u", snapshot(userdata).work_state & kAlarmMask);
}

CK_GETTER(get_fw_version) {
    const auto& v = snapshot(userdata).fw_version;
    std::string text = v ? fmt::format("{:02}.{:02}", (*v)[0], (*v)[1]) : std::string();
    return sd_bus_message_append(reply, "s", text.c_str());
}

CK_GETTER(get_health) {
    std::string text(health_text(snapshot(userdata).health));
    return sd_bus_message_append(reply, "s", text.c_str());
}

CK_GETTER(get_interface_version) {
    (void)userdata;
    return sd_bus_message_append(reply, "u", std::uint32_t{1});
}

CK_GETTER(get_last_update_ms) {
    return sd_bus_message_append(reply, "t", snapshot(userdata).last_update_ms.value_or(0));
}

CK_GETTER(get_panel_power) {
    const auto& s = snapshot(userdata);
    return sd_bus_message_append(reply, "(bsu)", int(s.panel_on), s.holder ? s.holder->c_str() : "",
                                 s.expires_in_ms);
}

CK_GETTER(get_power_status) {
    const auto& p = snapshot(userdata).power_status;
    if (!p) return sd_bus_message_append(reply, "a{sv}", 0);
    // Example: a status of 0x28 has bits 5 and 3 set, so panel_10a_on and battery_present are true
    // and the rest false. Bit 2 is not reported.
    auto bit = [b = *p](int n) { return int((b >> n) & 1u); };
    // The 7 must equal the number of key, type and value groups that follow: sd-bus walks the
    // variable arguments by it and cannot detect a mismatch.
    return sd_bus_message_append(reply, "a{sv}", 7,                 //
                                 "pv_charging", "b", bit(7),        //
                                 "charging_24v", "b", bit(6),       //
                                 "panel_10a_on", "b", bit(5),       //
                                 "aux_3a_on", "b", bit(4),          //
                                 "battery_present", "b", bit(3),    //
                                 "power_key_enabled", "b", bit(1),  //
                                 "shutting_down", "b", bit(0));
}

CK_GETTER(get_power_status_supported) {
    bool yes = snapshot(userdata).power_status_support == PowerStatusSupport::supported;
    return sd_bus_message_append(reply, "b", int(yes));
}

CK_GETTER(get_protections) {
    return sd_bus_message_append(reply, "u", snapshot(userdata).work_state & kProtectionMask);
}

CK_GETTER(get_stats) {
    const auto& s = snapshot(userdata);
    return sd_bus_message_append(reply, "a{sv}", 7,                            //
                                 "frames_received", "t", s.frames_received,    //
                                 "checksum_errors", "t", s.checksum_errors,    //
                                 "timeouts", "t", s.timeouts,                  //
                                 "reconnects", "t", s.reconnects,              //
                                 "forced_power_off", "t", s.forced_power_off,  //
                                 "power_off_retries", "t", s.power_off_retries, "legacy_calls", "t",
                                 s.legacy_calls);
}

CK_GETTER(get_telemetry) {
    const auto& t = snapshot(userdata).telemetry;
    if (!t) return sd_bus_message_append(reply, "a{sv}", 0);
    const auto& c = t->cells_mv;
    // Each value is cast to the width its type code makes sd-bus read. The cells_mv array carries
    // its own count, 6, ahead of its elements.
    return sd_bus_message_append(reply, "a{sv}", 8,                               //
                                 "voltage_mv", "i", std::int32_t(t->voltage_mv),  //
                                 "current_ma", "i", std::int32_t(t->current_ma),  //
                                 "remain_capacity_mah", "i", std::int32_t(t->remain_capacity_mah),
                                 "charge_count", "i", std::int32_t(t->charge_count),    //
                                 "temperature_c", "i", std::int32_t(t->temperature_c),  //
                                 "soc", "i", std::int32_t(t->soc),                      //
                                 "soh", "i", std::int32_t(t->soh),                      //
                                 "cells_mv", "au", 6, std::uint32_t(c[0]), std::uint32_t(c[1]),
                                 std::uint32_t(c[2]), std::uint32_t(c[3]), std::uint32_t(c[4]),
                                 std::uint32_t(c[5]));
}

CK_GETTER(get_time_to_empty) {
    // Widened to 64 bits because "t" makes sd-bus read that many from the variable arguments.
    return sd_bus_message_append(reply, "t", std::uint64_t{snapshot(userdata).time_to_empty_s});
}

CK_GETTER(get_time_to_full) {
    return sd_bus_message_append(reply, "t", std::uint64_t{snapshot(userdata).time_to_full_s});
}

CK_GETTER(get_time_uncertainty) {
    return sd_bus_message_append(reply, "t", std::uint64_t{snapshot(userdata).time_uncertainty_s});
}

CK_GETTER(get_warning_level) {
    const std::string level(power::warning_level_text(snapshot(userdata).warning_level));
    return sd_bus_message_append(reply, "s", level.c_str());
}

#undef CK_GETTER

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The type
// strings must agree with the handlers: AcquirePanelPower declares a "u" result and therefore
// replies through reply_handle.
const Interface& battery1_interface() {
    static const Interface iface{
        kBattery1Interface,
        {
            method("AcquirePanelPower", {in("timeout_ms", "u"), out("u")}, acquire_panel_power,
                   {" 取得面板 10A 輸出的使用權。租期到期、持有者連線消失、服務啟停時，",
                    " 服務端一律強制關閉——呼叫端不需要自行防守。"}),
            method("ReleasePanelPower", {in("handle", "u")}, release_panel_power),
            method("RequestPowerOff", {}, request_power_off,
                   {" 通知電源板即將關機；板子於 20 秒後切斷輸出。"}),
            method("SetPowerKeyEnabled", {in("enabled", "b")}, set_power_key_enabled,
                   {" 啟用／停用實體電源鍵。"}),
            signal("PowerOffRequested", {},
                   {" 電池板的 20 秒斷電倒數已開始（電源鍵長按、RequestPowerOff 或電量過低）。"}),
            signal("ChargingStateChanged", {in("state", "s")},
                   {" `charging` / `discharging` / `idle`"}),
            property("Alarms", "u", get_alarms, true,
                     {" 工作狀態 bit24~31：僅警示，不應以故障樣式呈現。"}),
            property("FwVersion", "s", get_fw_version, false),
            property("Health", "s", get_health, true,
                     {" `ok` / `zero_frame` / `stale` / `no_response` / `no_device`"}),
            property("InterfaceVersion", "u", get_interface_version, false),
            property("LastUpdateMs", "t", get_last_update_ms, true),
            property("PanelPower", "(bsu)", get_panel_power, true,
                     {" `(on, holder, expires_in_ms)`；`on` 取自電源狀態位的回讀值。"}),
            property("PowerStatus", "a{sv}", get_power_status, true),
            property("PowerStatusSupported", "b", get_power_status_supported, false,
                     {" 電池板是否支援電源狀態回讀（`0x03`）。",
                      " `false` 代表面板電源狀態只能以送出的指令推定，無法閉環驗證——",
                      " 舊韌體（實機 fw 1017）就是這種情況。"}),
            property("Protections", "u", get_protections, true,
                     {" 工作狀態 bit0~23：BMS 已介入切斷。"}),
            property("Stats", "a{sv}", get_stats, true,
                     {" 診斷統計。`forced_power_off` 不是 0 就代表呼叫端有路徑沒有正確釋放租約。"}),
            property("Telemetry", "a{sv}", get_telemetry, true),
            property("TimeToEmpty", "t", get_time_to_empty, true,
                     {" 放電中預估多少秒後放完（0 = 未知：剛開始放電或切換方向一分鐘內、",
                      " 電流近乎零、遙測逾 30 秒未更新、電量計跳動後一分鐘內）。"}),
            property("TimeToFull", "t", get_time_to_full, true,
                     {" 充電中預估多少秒後充滿，含定電壓階段的電流遞減（0 = 未知，",
                      " 條件同 TimeToEmpty，另加尚未得知電池滿容量時）。"}),
            property("TimeUncertainty", "t", get_time_uncertainty, true,
                     {" 上述預估的誤差秒數：十次中至少九次，真實值落在預估 ± 此值之內",
                      " （0 = 兩者皆未知）。"}),
            property("WarningLevel", "s", get_warning_level, true,
                     {" 電量警示等級：`none` / `low` / `critical` / `action`",
                      " （`action`：服務已啟動有序關機，或在 notify 策略下應由應用程式關機）。"}),
        }};
    return iface;
}

}  // namespace ck::dbus
