/*
 * Keeps, for each announced property, the text of its value as last announced, and on a state
 * change emits one PropertiesChanged naming those whose text now differs. The text comes from the
 * property's own getter, which fills a message that is never sent, so the comparison needs to know
 * nothing of the value types. Before each comparison the loop passes two waits, first the round
 * interval and then the connection's backlog.
 */
#include "dbus/publisher.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/battery1.hpp"
#include "dbus/object.hpp"

namespace ck::dbus {

namespace {

// How often a backed-up connection is looked at again.
constexpr auto kBackedUpRetry = std::chrono::milliseconds(10);

std::vector<const Member*> announced_properties() {
    std::vector<const Member*> out;
    for (const Member& m : battery1_interface().members()) {
        if (m.kind == MemberKind::property && (m.flags & SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE))
            out.push_back(&m);
    }
    return out;
}

// The value the property's getter writes now, as text; nullopt when it cannot be had (the
// property is then announced, and sd-bus meets the same failure).
std::optional<std::string> value_text(sd_bus* bus, const Member& p, ServiceObject* object) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, kObjectPath, kBattery1Interface, p.name) < 0)
        return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = p.getter(bus, kObjectPath, kBattery1Interface, p.name, m, object, &error);
    sd_bus_error_free(&error);
    // Only a sealed message can be read back, which the dump does.
    if (r >= 0) r = sd_bus_message_seal(m, 1, 0);
    std::optional<std::string> text;
    char* buffer = nullptr;
    std::size_t size = 0;
    if (r >= 0) {
        if (FILE* f = open_memstream(&buffer, &size)) {
            r = sd_bus_message_dump(m, f, 0);
            // Closing the stream settles buffer and size, so it comes before their use; the buffer
            // must be freed even when the dump failed.
            std::fclose(f);
            if (r >= 0) text.emplace(buffer, size);
            std::free(buffer);
        }
    }
    sd_bus_message_unref(m);
    return text;
}

}  // namespace

asio::awaitable<void> publish_changes(std::shared_ptr<Connection> c, StateSubscriber state,
                                      ServiceObject* object,
                                      std::chrono::steady_clock::duration interval) {
    using clock = std::chrono::steady_clock;
    using asio::experimental::as_tuple;
    const std::vector<const Member*> properties = announced_properties();
    std::vector<std::optional<std::string>> announced;
    for (const Member* p : properties)
        announced.push_back(value_text(c->bus(), *p, object));

    asio::steady_timer timer(c->executor());
    std::optional<clock::time_point> last_round;
    std::vector<const char*> names;
    while (co_await state.changed()) {
        // With an interval of 100 ms and a round at 0 ms, a change at 30 ms waits until 100 ms and
        // one at 250 ms goes on at once. The first round has no predecessor to wait for.
        if (last_round && clock::now() < *last_round + interval) {
            timer.expires_at(*last_round + interval);
            (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
        }
        while (c->output_backed_up(kMaxUnreadOutput)) {
            timer.expires_after(kBackedUpRetry);
            (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
        }
        // Done after both waits, so that changes that came in during them belong to this round.
        state.mark_seen();
        names.clear();
        for (std::size_t i = 0; i < properties.size(); ++i) {
            auto now = value_text(c->bus(), *properties[i], object);
            // A value that cannot be had never counts as unchanged, even if it could not be had
            // last time either.
            if (now && now == announced[i]) continue;
            announced[i] = std::move(now);
            names.push_back(properties[i]->name);
        }
        // last_round stays as it was, so a change nobody can see does not delay the next round.
        if (names.empty()) continue;
        names.push_back(nullptr);
        (void)sd_bus_emit_properties_changed_strv(c->bus(), kObjectPath, kBattery1Interface,
                                                  const_cast<char**>(names.data()));
        last_round = clock::now();
        c->flush();
    }
}

}  // namespace ck::dbus
