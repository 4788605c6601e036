// What the interface objects of one connection share, and the helpers of their handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <systemd/sd-bus.h>

#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "dbus/bridge.hpp"

namespace ck::dbus {

inline constexpr const char* kObjectPath = "/org/battery/ZEVA_6S1P";
inline constexpr const char* kBusName = "org.battery.ZEVA_6S1P";
inline constexpr const char* kBattery1Interface = "org.kovra.Battery1";
inline constexpr const char* kLegacyInterface = "org.battery.ZEVA_6S1P";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The user behind one unique name, asked of the bus daemon without blocking the loop; the board
// commands that arrive meanwhile wait here in their order.
struct CallerUid {
    bool asked = false;
    bool known = false;
    bool gone = false;  // the caller left while its commands waited: its departure waits too
    std::optional<std::uint32_t> uid;  // nullopt: the daemon did not tell
    std::vector<std::function<void()>> waiting;
};

// The userdata of both interfaces on one connection: a reader of the board state, a sender of
// the request channel and the callers' users (a unique name is never given twice on one bus).
struct ServiceObject {
    StateSubscriber state;
    RequestTx requests;
    BusId bus = BusId::private_bus;
    Connection* conn = nullptr;  // the connection this object is registered on
    std::unordered_map<std::string, CallerUid> uids = {};
};

inline ServiceObject& service_object(void* userdata) {
    return *static_cast<ServiceObject*>(userdata);
}
inline const BoardState& snapshot(void* userdata) {
    return service_object(userdata).state.peek();
}

// The caller's unique name, copied out of the message.
inline std::string sender_of(sd_bus_message* m) {
    const char* s = sd_bus_message_get_sender(m);
    return s ? s : "";
}

// Hands a request to the transaction loop at once, in the order the bus delivered its message
// (the bridge reads a message only while the channel has room; should it still be full, the
// request waits in a task of its own). False when the loop is gone.
bool submit(const asio::any_io_executor& ex, RequestTx& requests, Request request);

// Writes the method return (or error) for the loop's answer to a call.
using ReplyWriter = int (*)(sd_bus_message* call, const Reply& reply);

// Hands the call's request to the loop and answers the call with write once the loop has
// answered; "service stopped" when the loop is gone or drops the request unanswered. For the
// handlers of method calls: returns 1 (the call is answered later). A board command without a
// uid first learns its caller's user (CallerUid): it counts per user from then on, or for its
// connection alone when the daemon does not answer within kUidLookupLimit.
int submit_call(sd_bus_message* call, ServiceObject& o, RequestKind kind, bool legacy_call,
                ReplyWriter write);

}  // namespace ck::dbus
