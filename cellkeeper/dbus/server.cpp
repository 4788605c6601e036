#include "dbus/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dbus/battery1.hpp"
#include "dbus/bridge.hpp"
#include "dbus/legacy.hpp"
#include "dbus/object.hpp"
#include "logging.hpp"
#include "runtime/spawn.hpp"

namespace ck::dbus {

namespace {

using ck::log::kv;
using ck::log::Level;

constexpr const char* kStartTarget = "cellkeeper";
constexpr const char* kTarget = "cellkeeper::dbus::server";

std::string errno_text(int r) {
    return std::strerror(r < 0 ? -r : r);
}

[[noreturn]] void fail(std::string_view message, const std::string& error) {
    CK_LOG(Level::Error, kStartTarget, message, kv("error", error));
    ck::log::flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

std::string private_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return a;
    CK_LOG(Level::Warn, kStartTarget, "未設定 DBUS_SESSION_BUS_ADDRESS，改用預設 session bus");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime_dir ? runtime_dir : fmt::format("/run/user/{}", ::getuid());
    return "unix:path=" + dir + "/bus";
}

std::string system_bus_address() {
    const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return a ? a : "unix:path=/var/run/dbus/system_bus_socket";
}

// Answers Introspect on the object path with the XML built from the declaration tables; lets
// sd-bus handle every other message.
int introspect(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect") ||
        !sd_bus_message_has_signature(m, ""))
        return 0;
    static const std::string xml = introspection_xml({&battery1_interface(), &legacy_interface()});
    return sd_bus_reply_method_return(m, "s", xml.c_str());
}

// Adds both interfaces and the introspection at the object path, then takes the well-known name
// (flags 7: allow replacement, replace existing, do not queue). The error text on failure.
std::optional<std::string> register_service(Connection& c, StateSubscriber state,
                                            RequestTx requests, BusId bus) {
    auto* o = c.keep(std::make_unique<ServiceObject>(
        ServiceObject{std::move(state), std::move(requests), bus, &c}));
    sd_bus* b = c.bus();
    int r = sd_bus_add_object_vtable(b, nullptr, kObjectPath, kBattery1Interface,
                                     battery1_interface().vtable(), o);
    if (r < 0) return fmt::format("add {}: {}", kBattery1Interface, errno_text(r));
    r = sd_bus_add_object_vtable(b, nullptr, kObjectPath, kLegacyInterface,
                                 legacy_interface().vtable(), o);
    if (r < 0) return fmt::format("add {}: {}", kLegacyInterface, errno_text(r));
    r = sd_bus_add_object(b, nullptr, kObjectPath, introspect, nullptr);
    if (r < 0) return fmt::format("add introspection: {}", errno_text(r));
    r = sd_bus_request_name(b, kBusName,
                            SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING);
    if (r == -EEXIST)
        return fmt::format("RequestName {}: name exists and may not be replaced", kBusName);
    if (r < 0) return fmt::format("RequestName {}: {}", kBusName, errno_text(r));
    return std::nullopt;
}

// Unique names that left one bus, from NameOwnerChanged to the watcher task.
struct GoneNames {
    explicit GoneNames(const asio::any_io_executor& ex) : ready(ex) {}
    std::deque<std::string> names;
    bool closed = false;
    runtime::Condition ready;
};

int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // Only a unique name that vanished is a client that is gone; a well-known name released by
    // a client that is still connected is not.
    if (name[0] != ':' || std::strcmp(name, old_owner) != 0 || new_owner[0] != '\0') return 0;
    auto* q = static_cast<GoneNames*>(userdata);
    q->names.emplace_back(name);
    q->ready.notify_all();
    return 0;
}

asio::awaitable<void> watch_names(std::shared_ptr<GoneNames> q, RequestTx requests, BusId bus) {
    for (;;) {
        while (q->names.empty() && !q->closed)
            co_await q->ready.wait();
        if (q->names.empty()) co_return;
        std::string name = std::move(q->names.front());
        q->names.pop_front();
        Request r{req::ClientGone{std::move(name), bus}, {}};  // not a temporary: see ask()
        (void)co_await requests.send(std::move(r));
    }
}

// Subscribes to NameOwnerChanged on c and starts the watcher task. The subscription is in
// place when this returns, so no client that leaves afterwards goes unnoticed.
void start_name_watcher(Connection& c, RequestTx requests, BusId bus) {
    auto q = std::make_shared<GoneNames>(c.executor());
    int r = sd_bus_match_signal(c.bus(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_name_owner_changed,
                                q.get());
    if (r < 0) {
        CK_LOG(Level::Warn, kTarget, "無法訂閱 NameOwnerChanged", kv("error", errno_text(r)));
        return;
    }
    c.on_close([q] {
        q->closed = true;
        q->ready.notify_all();
    });
    c.keep(std::make_unique<std::shared_ptr<GoneNames>>(q));
    runtime::spawn(c.executor(), watch_names(q, std::move(requests), bus));
}

asio::awaitable<void> publish_changes(std::shared_ptr<Connection> c, StateSubscriber state) {
    while (co_await state.changed()) {
        state.mark_seen();
        for (const char* p : kAnnouncedProperties)
            (void)sd_bus_emit_properties_changed(c->bus(), kObjectPath, kBattery1Interface, p,
                                                 nullptr);
        c->flush();
    }
}

asio::awaitable<void> relay_events(std::shared_ptr<Connection> c, EventRx events) {
    while (auto ev = co_await events.receive()) {
        sd_bus* b = c->bus();
        if (std::holds_alternative<sev::ShutdownRequested>(*ev)) {
            (void)sd_bus_emit_signal(b, kObjectPath, kBattery1Interface, "PowerOffRequested", "");
            (void)sd_bus_emit_signal(b, kObjectPath, kLegacyInterface, "BMS_Req_Power_OFF", "si",
                                     "power_off", 1);
            c->flush();
            CK_LOG(Level::Info, kTarget, "已發出關機訊號");
        } else if (auto* ch = std::get_if<sev::ChargingChanged>(&*ev)) {
            const char* state = ch->charging ? "charging" : "discharging";
            (void)sd_bus_emit_signal(b, kObjectPath, kBattery1Interface, "ChargingStateChanged",
                                     "s", state);
            (void)sd_bus_emit_signal(b, kObjectPath, kLegacyInterface,
                                     ch->charging ? "Battery_Charging" : "Battery_Discharge", "si",
                                     state, 1);
            c->flush();
        } else if (std::holds_alternative<sev::PanelOffFailed>(*ev)) {
            CK_LOG(Level::Warn, kTarget, "面板電源連續多次未能關閉，需要人工介入");
        }
    }
}

}  // namespace

void bring_up(const asio::any_io_executor& ex, StateSubscriber state, RequestTx requests,
              EventRx events) {
    std::string error;
    auto priv = Connection::open(ex, private_bus_address(), "private", error);
    if (!priv) fail("無法連上私有 D-Bus，服務無法提供介面", error);
    if (auto e = register_service(*priv, state, requests, BusId::private_bus))
        fail("註冊介面失敗（是否已有服務在跑？）", *e);
    runtime::spawn(ex, run_bridge(priv));
    runtime::spawn(ex, publish_changes(priv, state));
    start_name_watcher(*priv, requests, BusId::private_bus);
    runtime::spawn(ex, relay_events(priv, std::move(events)));
    CK_LOG(Level::Info, kStartTarget, "私有 bus 介面已就緒");

    auto sys = Connection::open(ex, system_bus_address(), "system", error);
    if (!sys) {
        CK_LOG(Level::Warn, kStartTarget, "無法連上 system bus，僅提供私有 bus",
               kv("error", error));
        return;
    }
    if (auto e = register_service(*sys, state, requests, BusId::system_bus)) {
        CK_LOG(Level::Warn, kStartTarget, "system bus 註冊失敗（政策檔是否安裝？）",
               kv("error", *e));
        return;
    }
    runtime::spawn(ex, run_bridge(sys));
    start_name_watcher(*sys, requests, BusId::system_bus);
    CK_LOG(Level::Info, kStartTarget, "system bus 介面已就緒");
}

}  // namespace ck::dbus
