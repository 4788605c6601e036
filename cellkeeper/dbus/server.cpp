#include "dbus/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/battery1.hpp"
#include "dbus/bridge.hpp"
#include "dbus/legacy.hpp"
#include "dbus/object.hpp"
#include "dbus/publisher.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "runtime/spawn.hpp"
#include "runtime/utf8.hpp"
#include "runtime/wakeup.hpp"

namespace ck::dbus {

namespace {

using ck::log::kv;
using ck::log::Level;

constexpr const char* kStartTarget = "cellkeeper";
constexpr const char* kTarget = "cellkeeper::dbus::server";

[[noreturn]] void fail(std::string_view message, const std::string& error) {
    CK_LOG(Level::Error, kStartTarget, message, kv("error", error));
    ck::log::flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

// How long a bus may take to answer the connection's Hello and the name request.
constexpr auto kPrivateBusLimit = std::chrono::seconds(10);
constexpr auto kSystemBusLimit = std::chrono::seconds(5);

std::string private_bus_address() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (a && runtime::valid_utf8(a)) return a;
    CK_LOG(Level::Warn, kStartTarget, "未設定 DBUS_SESSION_BUS_ADDRESS，改用預設 session bus");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime_dir ? runtime_dir : fmt::format("/run/user/{}", ::getuid());
    return "unix:path=" + dir + "/bus";
}

std::string system_bus_address() {
    const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return a ? a : "unix:path=/var/run/dbus/system_bus_socket";
}

// The longest interface or member name D-Bus allows; no object of the service has a path
// this long either.
constexpr std::size_t kMaxNameLength = 255;

// Properties calls name an interface and a property, and sd-bus quotes an unknown name in its
// error reply: a name of megabytes would come back as a reply of megabytes. A name longer than
// any D-Bus name gets a short error instead. 0 when the call is left to sd-bus.
int refuse_overlong_names(sd_bus_message* m) {
    const bool get_all = sd_bus_message_is_method_call(m, kPropertiesInterface, "GetAll") &&
                         sd_bus_message_has_signature(m, "s");
    const bool get = sd_bus_message_is_method_call(m, kPropertiesInterface, "Get") &&
                     sd_bus_message_has_signature(m, "ss");
    const bool set = sd_bus_message_is_method_call(m, kPropertiesInterface, "Set") &&
                     sd_bus_message_has_signature(m, "ssv");
    if (!get_all && !get && !set) return 0;
    const char* interface = nullptr;
    const char* property = "";
    const int r = get_all ? sd_bus_message_read(m, "s", &interface)
                          : sd_bus_message_read(m, "ss", &interface, &property);
    (void)sd_bus_message_rewind(m, 1);
    if (r < 0) return 0;
    if (std::strlen(interface) > kMaxNameLength) {
        (void)sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface.");
        return 1;
    }
    if (std::strlen(property) > kMaxNameLength) {
        (void)sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property.");
        return 1;
    }
    return 0;
}

// The unique names of the clients that called the service on one connection and are still
// there: when that connection is lost, each of them is gone for the transaction loop.
struct ClientRoster {
    std::set<std::string> names;
};

// Sees every message of a connection before sd-bus dispatches it. sd-bus quotes an unknown
// object path in its error reply ("Unknown object '<path>'."), and a path has no length limit
// but the message's: a call of the bus's largest size would get a reply larger still, which
// the bus daemon answers by disconnecting the service. A path longer than any of the service's
// gets a short error instead; so do impossible names in Properties calls, on any path (the
// interface and member names sd-bus quotes otherwise are bounded by the protocol). With a
// roster, notes the caller of each call to the service's interfaces. 0 lets sd-bus go on.
int screen_calls(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* path = sd_bus_message_get_path(m);
    if (path && std::strlen(path) > kMaxNameLength) {
        (void)sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "Unknown object.");
        return 1;
    }
    if (int r = refuse_overlong_names(m); r != 0) return r;
    if (auto* roster = static_cast<ClientRoster*>(userdata)) {
        const char* interface = sd_bus_message_get_interface(m);
        const char* sender = sd_bus_message_get_sender(m);
        if (sender && interface && path && std::strcmp(path, kObjectPath) == 0 &&
            (std::strcmp(interface, kBattery1Interface) == 0 ||
             std::strcmp(interface, kLegacyInterface) == 0))
            roster->names.emplace(sender);
    }
    return 0;
}

// Answers Introspect on the object path with the XML built from the declaration tables; lets
// sd-bus handle every other message.
int standard_calls(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect") ||
        !sd_bus_message_has_signature(m, ""))
        return 0;
    static const std::string xml = introspection_xml({&battery1_interface(), &legacy_interface()});
    return sd_bus_reply_method_return(m, "s", xml.c_str());
}

// Adds the call screen, both interfaces and the introspection at the object path (no bus
// traffic). The object both interfaces serve, or the error text on failure.
std::variant<ServiceObject*, std::string> add_objects(Connection& c, StateSubscriber state,
                                                      RequestTx requests, BusId bus,
                                                      ClientRoster* roster) {
    auto* o = c.keep(std::make_unique<ServiceObject>(
        ServiceObject{std::move(state), std::move(requests), bus, &c, {}}));
    sd_bus* b = c.bus();
    int r = sd_bus_add_filter(b, nullptr, screen_calls, roster);
    if (r < 0) return fmt::format("add filter: {}", describe_os_error(r));
    r = sd_bus_add_object_vtable(b, nullptr, kObjectPath, kBattery1Interface,
                                 battery1_interface().vtable(), o);
    if (r < 0) return fmt::format("add {}: {}", kBattery1Interface, describe_os_error(r));
    r = sd_bus_add_object_vtable(b, nullptr, kObjectPath, kLegacyInterface,
                                 legacy_interface().vtable(), o);
    if (r < 0) return fmt::format("add {}: {}", kLegacyInterface, describe_os_error(r));
    r = sd_bus_add_object(b, nullptr, kObjectPath, standard_calls, nullptr);
    if (r < 0) return fmt::format("add introspection: {}", describe_os_error(r));
    return o;
}

// Takes the well-known name (flags 7: allow replacement, replace existing, do not queue) and
// waits for the bus's answer, at most limit. The error text on failure.
asio::awaitable<std::optional<std::string>> request_name(Connection& c,
                                                         std::chrono::seconds limit) {
    AsyncCall call(c.executor());
    call.check = [](sd_bus_message* m) -> std::optional<std::string> {
        std::uint32_t result = 0;
        if (int r = sd_bus_message_read(m, "u", &result); r < 0) return describe_os_error(r);
        // 1: primary owner, 4: already the owner; 2 (queued) and 3 (exists): not ours.
        if (result == 1 || result == 4) return std::nullopt;
        return std::string("name exists and may not be replaced");
    };
    int r = sd_bus_request_name_async(c.bus(), call.slot(), kBusName,
                                      SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING,
                                      AsyncCall::on_reply, &call);
    if (r < 0) co_return fmt::format("RequestName {}: {}", kBusName, describe_os_error(r));
    c.flush();
    auto error = co_await call.outcome(limit);
    if (error) co_return fmt::format("RequestName {}: {}", kBusName, *error);
    co_return std::nullopt;
}

// What a name-owner watcher needs in its signal callback.
struct NameWatch {
    asio::any_io_executor ex;
    RequestTx requests;
    BusId bus;
    ClientRoster* roster = nullptr;
    ServiceObject* object = nullptr;  // whose callers' users are remembered
};

// Runs inside the bridge's processing of the signal, so the departure reaches the loop after
// every request the client made before it, and before any that a later message makes.
int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // Only a unique name that vanished is a client that is gone; a well-known name released by
    // a client that is still connected is not.
    if (name[0] != ':' || std::strcmp(name, old_owner) != 0 || new_owner[0] != '\0') return 0;
    auto* w = static_cast<NameWatch*>(userdata);
    if (w->roster) w->roster->names.erase(name);
    if (w->object) {
        auto it = w->object->uids.find(name);
        if (it != w->object->uids.end() && !it->second.known) {
            // Its commands still wait for its user: the departure goes in after them.
            it->second.gone = true;
            it->second.waiting.push_back([w, client = std::string(name)] {
                (void)submit(w->ex, w->requests,
                             Request{req::ClientGone{client, w->bus}, {}, false});
            });
            return 0;
        }
        if (it != w->object->uids.end()) w->object->uids.erase(it);
    }
    (void)submit(w->ex, w->requests, Request{req::ClientGone{name, w->bus}, {}, false});
    return 0;
}

int on_name_watch_installed(sd_bus_message* m, void*, sd_bus_error*) {
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        CK_LOG(Level::Warn, kTarget, "無法訂閱 NameOwnerChanged",
               kv("error", fmt::format("{}: {}", e->name ? e->name : "error",
                                       e->message ? e->message : "")));
    }
    return 0;
}

// Subscribes to NameOwnerChanged on c. The subscription goes out before the name request, and
// the bus handles a connection's messages in order, so it is in place before any client can
// reach the service by its name.
void start_name_watcher(Connection& c, RequestTx requests, BusId bus, ServiceObject* object,
                        ClientRoster* roster = nullptr) {
    auto* w = c.keep(std::make_unique<NameWatch>(
        NameWatch{c.executor(), std::move(requests), bus, roster, object}));
    int r = sd_bus_match_signal_async(
        c.bus(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameOwnerChanged", on_name_owner_changed, on_name_watch_installed, w);
    if (r < 0)
        CK_LOG(Level::Warn, kTarget, "無法訂閱 NameOwnerChanged",
               kv("error", describe_os_error(r)));
}

asio::awaitable<void> relay_events(std::shared_ptr<Connection> c, EventRx events,
                                   std::function<void()> countdown_started) {
    while (auto ev = co_await events.receive()) {
        sd_bus* b = c->bus();
        if (std::holds_alternative<sev::ShutdownRequested>(*ev)) {
            (void)sd_bus_emit_signal(b, kObjectPath, kBattery1Interface, "PowerOffRequested", "");
            (void)sd_bus_emit_signal(b, kObjectPath, kLegacyInterface, "BMS_Req_Power_OFF", "si",
                                     "power_off", 1);
            c->flush();
            CK_LOG(Level::Info, kTarget, "已發出關機訊號");
            if (countdown_started) countdown_started();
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

// The pauses between attempts to reach the system bus: the first, doubled after each failure
// up to the last.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectLast = std::chrono::seconds(30);

// One attempt at the system bus: the connection once the service is registered there, or
// the error and whether the bus answered (a registration refused, not a bus out of reach).
struct SystemAttempt {
    std::shared_ptr<Connection> conn;
    ClientRoster* roster = nullptr;
    std::string error;
    bool refused = false;
};

asio::awaitable<SystemAttempt> attach_system(StateSubscriber state, RequestTx requests) {
    auto ex = co_await asio::this_coro::executor;
    SystemAttempt a;
    auto sys = Connection::start(ex, system_bus_address(), "system", a.error);
    if (!sys) co_return a;
    auto* roster = sys->keep(std::make_unique<ClientRoster>());
    auto added = add_objects(*sys, state, requests, BusId::system_bus, roster);
    if (auto* e = std::get_if<std::string>(&added)) {
        a.error = *e;
        a.refused = true;
        co_return a;
    }
    sys->gate_reads(requests);
    start_name_watcher(*sys, requests, BusId::system_bus, std::get<ServiceObject*>(added), roster);
    runtime::spawn(ex, run_bridge(sys));
    if (auto e = co_await request_name(*sys, kSystemBusLimit)) {
        a.error = sys->lost() ? sys->end_reason() : *e;
        a.refused = sys->ready();
        sys->close();
        co_return a;
    }
    a.conn = std::move(sys);
    a.roster = roster;
    co_return a;
}

// The system bus is optional: it comes up in a task of its own, bounded in time, while the
// private bus already answers; when it cannot be had, or is lost later, the task tries again
// after a pause that grows from kReconnectFirst to kReconnectLast. A lost connection ends what
// its clients had with the loop, as if each of them had left. Ends once the loop is gone.
asio::awaitable<void> keep_system_bus(StateSubscriber state, RequestTx requests) {
    using asio::experimental::as_tuple;
    struct Ended {
        explicit Ended(const asio::any_io_executor& ex) : wake(ex) {}
        runtime::Wakeup wake;
        bool ended = false;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    std::chrono::seconds next_pause = kReconnectFirst;
    bool outage_logged = false;
    for (;;) {
        SystemAttempt a = co_await attach_system(state, requests);
        if (a.conn) {
            CK_LOG(Level::Info, kStartTarget, "system bus 介面已就緒");
            next_pause = kReconnectFirst;
            auto ended = std::make_shared<Ended>(ex);
            a.conn->on_close([ended] {
                ended->ended = true;
                ended->wake.notify();
            });
            while (!ended->ended && !a.conn->lost())
                co_await ended->wake.wait();
            std::set<std::string> clients = std::move(a.roster->names);
            CK_LOG(Level::Warn, kStartTarget, "與 system bus 的連線中斷，稍後重新連線",
                   kv("error", a.conn->end_reason()), kv("clients", clients.size()));
            // In order and before any attempt to reconnect: a client of the next connection
            // may be given the same unique name.
            for (const std::string& name : clients) {
                Request gone{req::ClientGone{name, BusId::system_bus}, {}, false};
                if (!co_await requests.send(std::move(gone))) co_return;
            }
            a.conn.reset();
            outage_logged = true;
        } else {
            const char* what = a.refused ? "system bus 註冊失敗（政策檔是否安裝？）"
                                         : "無法連上 system bus，僅提供私有 bus";
            CK_LOG(outage_logged ? Level::Debug : Level::Warn, kStartTarget, what,
                   kv("error", a.error), kv("retry_in_s", next_pause.count()));
            outage_logged = true;
        }
        if (requests.is_closed()) co_return;
        pause.expires_after(next_pause);
        (void)co_await pause.async_wait(as_tuple(asio::use_awaitable));
        if (requests.is_closed()) co_return;
        next_pause = std::min(next_pause * 2, kReconnectLast);
    }
}

}  // namespace

asio::awaitable<void> bring_up(StateSubscriber state, RequestTx requests, EventRx events,
                               std::function<void()> private_bus_lost,
                               std::function<void()> countdown_started) {
    auto ex = co_await asio::this_coro::executor;
    std::string error;
    auto priv = Connection::start(ex, private_bus_address(), "private", error);
    if (!priv) fail("無法連上私有 D-Bus，服務無法提供介面", error);
    auto added = add_objects(*priv, state, requests, BusId::private_bus, nullptr);
    if (auto* e = std::get_if<std::string>(&added)) fail("註冊介面失敗（是否已有服務在跑？）", *e);
    priv->gate_reads(requests);
    start_name_watcher(*priv, requests, BusId::private_bus, std::get<ServiceObject*>(added));
    priv->on_close([c = priv.get(), lost = std::move(private_bus_lost)] {
        if (!c->lost()) return;
        CK_LOG(Level::Error, kStartTarget, "與私有 D-Bus 的連線中斷，服務停止以待重新啟動",
               kv("error", c->end_reason()));
        if (lost) lost();
    });
    runtime::spawn(ex, run_bridge(priv));
    if (auto e = co_await request_name(*priv, kPrivateBusLimit)) {
        if (!priv->ready()) fail("無法連上私有 D-Bus，服務無法提供介面", *e);
        fail("註冊介面失敗（是否已有服務在跑？）", *e);
    }
    runtime::spawn(ex, publish_changes(priv, state, std::get<ServiceObject*>(added)));
    runtime::spawn(ex, relay_events(priv, std::move(events), std::move(countdown_started)));
    CK_LOG(Level::Info, kStartTarget, "私有 bus 介面已就緒");

    runtime::spawn(ex, keep_system_bus(std::move(state), std::move(requests)));
}

}  // namespace ck::dbus
