// What the interface objects of one connection share, and the helpers of their handlers.
#pragma once

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "dbus/bridge.hpp"

namespace ck::dbus {

inline constexpr const char* kObjectPath = "/org/battery/ZEVA_6S1P";
inline constexpr const char* kBusName = "org.battery.ZEVA_6S1P";
inline constexpr const char* kBattery1Interface = "org.kovra.Battery1";
inline constexpr const char* kLegacyInterface = "org.battery.ZEVA_6S1P";

// The userdata of both interfaces on one connection: a reader of the board state and a sender
// of the request channel; no state of its own.
struct ServiceObject {
    StateSubscriber state;
    RequestTx requests;
    BusId bus = BusId::private_bus;
    Connection* conn = nullptr;  // the connection this object is registered on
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

// Hands one request to the transaction loop and waits for its answer; "service stopped" when
// the channel is closed or the reply slot is dropped unanswered.
asio::awaitable<Reply> ask(RequestTx requests, RequestKind kind);

}  // namespace ck::dbus
