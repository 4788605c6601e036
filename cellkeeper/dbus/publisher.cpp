#include "dbus/publisher.hpp"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/battery1.hpp"
#include "dbus/object.hpp"

namespace ck::dbus {

namespace {
// How often a backed-up connection is looked at again.
constexpr auto kBackedUpRetry = std::chrono::milliseconds(10);
}  // namespace

asio::awaitable<void> publish_changes(std::shared_ptr<Connection> c, StateSubscriber state) {
    asio::steady_timer retry(c->executor());
    while (co_await state.changed()) {
        while (c->output_backed_up(kMaxUnreadOutput)) {
            retry.expires_after(kBackedUpRetry);
            (void)co_await retry.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        state.mark_seen();
        for (const char* p : kAnnouncedProperties)
            (void)sd_bus_emit_properties_changed(c->bus(), kObjectPath, kBattery1Interface, p,
                                                 nullptr);
        c->flush();
    }
}

}  // namespace ck::dbus
