/*
 * Talks to a battery service over D-Bus with sd-bus, from asio coroutines. One recursive reader
 * decodes property replies and signals into plain values. A driver coroutine per connection does
 * the socket waiting; a call queues its message, wakes the driver and sleeps until a callback
 * fills in the result. Property reads load the whole set once, keep it current from change signals
 * and ask for a single property where the cache has none. A closed connection stays closed:
 * waiting calls end with the first recorded reason and new ones are refused.
 */
#include "proxy.hpp"

#include <grp.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/spawn.hpp"
#include "text.hpp"

namespace cellprobe {

// ---------------------------------------------------------------------------------------------
// Values

std::optional<PropMap> to_prop_map(const Value& v) {
    // Keys must be strings; a single key of another type refuses the whole dictionary instead of
    // giving a partial map.
    const auto* d = v.get_if<Dict>();
    if (d == nullptr) return std::nullopt;
    PropMap out;
    for (const auto& e : d->entries) {
        const auto* k = e.key.get_if<std::string>();
        if (k == nullptr) return std::nullopt;
        out.insert_or_assign(*k, e.value);
    }
    return out;
}

namespace {
// A missing key and a value of another type both give T{}, that is 0 or false. A caller that must
// tell absent from zero has to look into the map itself.
template <class T>
T dict_exact(const PropMap& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return T{};
    const T* v = it->second.get_if<T>();
    return v != nullptr ? *v : T{};
}
}  // namespace

std::int32_t dict_i32(const PropMap& d, std::string_view key) {
    return dict_exact<std::int32_t>(d, key);
}
std::uint64_t dict_u64(const PropMap& d, std::string_view key) {
    return dict_exact<std::uint64_t>(d, key);
}
bool dict_bool(const PropMap& d, std::string_view key) {
    return dict_exact<bool>(d, key);
}

std::vector<std::uint32_t> dict_cells(const PropMap& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    const auto* a = it->second.get_if<Array>();
    if (a == nullptr) return {};
    std::vector<std::uint32_t> out;
    out.reserve(a->items.size());
    for (const auto& item : a->items) {
        const auto* u = item.get_if<std::uint32_t>();
        // One item of another type empties the whole result; skipping it would shift the later
        // cells to wrong positions.
        if (u == nullptr) return {};
        out.push_back(*u);
    }
    return out;
}

std::optional<PanelPower> to_panel_power(const Value& v) {
    const auto* s = v.get_if<Struct>();
    // The value must be exactly a bool, a string and a uint32 in this order. Additional fields are
    // refused too, so a service that extends the struct needs a change here.
    if (s == nullptr || s->fields.size() != 3) return std::nullopt;
    const auto* on = s->fields[0].get_if<bool>();
    const auto* holder = s->fields[1].get_if<std::string>();
    const auto* expires = s->fields[2].get_if<std::uint32_t>();
    if (on == nullptr || holder == nullptr || expires == nullptr) return std::nullopt;
    return PanelPower{*on, *holder, *expires};
}

// ---------------------------------------------------------------------------------------------
// Messages

void MessageUnref::operator()(sd_bus_message* m) const {
    sd_bus_message_unref(m);
}

// sd-bus reports failure as a negative errno, hence the sign change: -13 is looked up as 13,
// "Permission denied".
std::string errno_text(int negative_errno) {
    return std::generic_category().message(-negative_errno);
}

namespace {

std::string error_text(const sd_bus_error* e) {
    if (e == nullptr) return "unknown error";
    if (e->message != nullptr && *e->message != '\0') return e->message;
    if (e->name != nullptr) return e->name;
    return "unknown error";
}

// The D-Bus error name travels beside the text because not_on_bus() and load() decide by the name,
// not by the wording.
Error error_of(const sd_bus_error* e) {
    return Error{error_text(e), e != nullptr && e->name != nullptr ? e->name : ""};
}

// Raw is the type sd-bus writes through the pointer. For 'b' it stores an int, which would overrun
// a C++ bool, so a bool is read as int and then compared with 0.
template <class T, class Raw = T>
Expected<Value> read_basic(sd_bus_message* m, char type) {
    Raw x{};
    int r = sd_bus_message_read_basic(m, type, &x);
    if (r < 0) return Error{errno_text(r)};
    if constexpr (std::is_same_v<T, bool>) {
        return Value{x != 0};
    } else {
        return Value{static_cast<T>(x)};
    }
}

// Enters the container, reads its contents through read_value() and leaves it again, so nesting is
// handled by the two functions calling each other. An error returns at once with the message still
// inside the container, so the caller must give up on that message.
Expected<Value> read_container(sd_bus_message* m, char type, const char* contents) {
    int r = sd_bus_message_enter_container(m, type, contents);
    if (r < 0) return Error{errno_text(r)};
    Value out;
    if (type == 'v') {
        // The variant itself leaves no trace in the result: its content is returned in its place.
        // A property map of type a{sv} thus holds plain values, which the get_if lookups rely on.
        auto inner = read_value(m);
        if (!inner) return inner;
        out = std::move(inner.value());
    } else if (type == 'r') {
        Struct st;
        // The loop ends on a positive result at the end of the struct or a negative one on
        // failure; the shared test after the branches catches the failure.
        while ((r = sd_bus_message_at_end(m, 0)) == 0) {
            auto f = read_value(m);
            if (!f) return f;
            st.fields.push_back(std::move(f.value()));
        }
        out.data = std::move(st);
    } else if (contents[0] == '{') {
        Dict d;
        char t = 0;
        const char* c = nullptr;
        // Here peek gives the contents of the next entry, such as "sv", which is needed to enter
        // it, and 0 at the end of the array.
        while ((r = sd_bus_message_peek_type(m, &t, &c)) > 0) {
            r = sd_bus_message_enter_container(m, 'e', c);
            if (r < 0) return Error{errno_text(r)};
            auto k = read_value(m);
            if (!k) return k;
            auto v = read_value(m);
            if (!v) return v;
            r = sd_bus_message_exit_container(m);
            if (r < 0) return Error{errno_text(r)};
            d.entries.push_back(DictEntry{std::move(k.value()), std::move(v.value())});
        }
        out.data = std::move(d);
    } else {
        Array a;
        while ((r = sd_bus_message_at_end(m, 0)) == 0) {
            auto item = read_value(m);
            if (!item) return item;
            a.items.push_back(std::move(item.value()));
        }
        out.data = std::move(a);
    }
    if (r < 0) return Error{errno_text(r)};
    r = sd_bus_message_exit_container(m);
    if (r < 0) return Error{errno_text(r)};
    return out;
}

}  // namespace

// Consumes one complete value and leaves the message at the next, so repeated calls read the
// arguments of a message in order, as apply_change() does with its three.
Expected<Value> read_value(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return Error{errno_text(r)};
    if (r == 0) return Error{"no further value in the message"};
    switch (type) {
        case 'y':
            return read_basic<std::uint8_t>(m, type);
        case 'b':
            return read_basic<bool, int>(m, type);
        case 'n':
            return read_basic<std::int16_t>(m, type);
        case 'q':
            return read_basic<std::uint16_t>(m, type);
        case 'i':
            return read_basic<std::int32_t>(m, type);
        case 'u':
            return read_basic<std::uint32_t>(m, type);
        case 'x':
            return read_basic<std::int64_t>(m, type);
        case 't':
            return read_basic<std::uint64_t>(m, type);
        case 'd':
            return read_basic<double>(m, type);
        case 'h': {
            int fd = -1;
            // The descriptor is read to move past it but not kept, since it belongs to the
            // message. An empty Value marks the place, so that the values around it keep their
            // positions.
            r = sd_bus_message_read_basic(m, type, &fd);
            if (r < 0) return Error{errno_text(r)};
            return Value{};
        }
        case 's':
        case 'o':
        case 'g': {
            const char* s = nullptr;
            r = sd_bus_message_read_basic(m, type, &s);
            if (r < 0) return Error{errno_text(r)};
            // sd-bus hands out a pointer into the message, so the text is copied before the
            // message can go away.
            return Value{std::string(s)};
        }
        case 'a':
        case 'r':
        case 'v':
            return read_container(m, type, contents);
        default:
            return Error{fmt::format("unsupported D-Bus type '{}'", type)};
    }
}

// ---------------------------------------------------------------------------------------------
// Bus

struct Bus::Io {
    // Built after the bus has started, when there is a descriptor to wait on. The
    // stream_descriptor merely borrows it, since sd-bus closes it; release() must therefore come
    // before destruction.
    Io(const asio::any_io_executor& ex, int fd) : fd(ex, fd), timer(ex) {}
    asio::posix::stream_descriptor fd;
    asio::steady_timer timer;
};

// One method call in flight; lives in the frame of the awaiting coroutine.
struct PendingCall {
    // Registers its own address with the bus, and sd-bus gets the same address as userdata, so the
    // object must stay where it is; copying is deleted for that reason.
    explicit PendingCall(Bus& b) : bus(b), done(b.executor()) { bus.pending_.insert(this); }
    ~PendingCall() {
        bus.pending_.erase(this);
        // Dropping the slot cancels the callback. Without this, a reply arriving after the
        // coroutine was destroyed would write into a dead frame.
        sd_bus_slot_unref(slot);
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    void finish(MessagePtr r, std::optional<Error> e) {
        // The first result stands. A close can finish the call before a reply does, and a later
        // result must not replace what the waiter is about to take.
        if (finished) return;
        reply = std::move(r);
        error = std::move(e);
        finished = true;
        done.notify();
    }

    Bus& bus;
    runtime::Wakeup done;
    sd_bus_slot* slot = nullptr;
    bool finished = false;
    MessagePtr reply;
    std::optional<Error> error;
};

namespace {

// Runs for a reply, an error or a time-out; sd-bus delivers a time-out as an error message too.
// The message is only lent for the time of the callback, so a reference is taken to keep it.
int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<PendingCall*>(userdata);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        p->finish(nullptr, error_of(sd_bus_message_get_error(m)));
    } else {
        p->finish(MessagePtr(sd_bus_message_ref(m)), std::nullopt);
    }
    return 0;
}

}  // namespace

Bus::Bus(const asio::any_io_executor& ex, sd_bus* bus)
    : ex_(ex), bus_(bus), kick_(ex), state_changed_(ex) {}

Bus::~Bus() {
    // release() gives the descriptor back without closing it; otherwise asio would close it and
    // sd-bus would close the same number again below.
    if (io_ && io_->fd.is_open()) (void)io_->fd.release();
    io_.reset();
    sd_bus_flush_close_unref(bus_);
}

// One sd_bus_process() call does one step, so it is repeated until 0 (nothing left) or a negative
// error. Sleeping earlier could strand messages already read from the socket, as the socket would
// not signal for them again.
int Bus::process_all() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r <= 0) return r;
    }
}

void Bus::finish_all(const std::string& why) {
    // The first reason stands, so a close() after a broken connection does not hide the original
    // error.
    if (!closed_) {
        closed_ = true;
        close_reason_ = why;
    }
    // Copy: finishing a call may let its coroutine run and unregister only later, but be safe
    // against changes to the set while iterating.
    auto pending = pending_;
    for (auto* p : pending)
        p->finish(nullptr, Error{close_reason_});
    for (auto& w : close_watchers_)
        if (auto s = w.lock()) s->notify();
    state_changed_.notify_all();
}

void Bus::close() {
    finish_all("connection closed");
    // The driver holds a share of the bus and may be asleep. Cancelling its waits and kicking it
    // make it run, see closed_ and let go; otherwise it would keep the bus alive.
    if (io_) {
        std::error_code ec;
        io_->fd.cancel(ec);
        io_->timer.cancel();
    }
    kick_.notify();
}

asio::awaitable<Expected<MessagePtr>> Bus::call(MessagePtr m, std::uint64_t timeout_usec) {
    // Keeps the bus alive while this call is suspended. It is declared before p, so that p is
    // destroyed first and can still unregister from the bus.
    auto self = shared_from_this();
    if (closed_) co_return Error{close_reason_};
    PendingCall p(*this);
    int r = sd_bus_call_async(bus_, &p.slot, m.get(), on_reply, &p,
                              timeout_usec != 0 ? timeout_usec : kCallTimeoutUsec);
    if (r < 0) co_return Error{errno_text(r)};
    // The driver may be asleep with old poll events and an old deadline. It has to run again to
    // send this message and to take its time-out into account.
    kick();
    while (!p.finished)
        co_await p.done.wait();
    if (p.error) co_return std::move(*p.error);
    co_return std::move(p.reply);
}

// The loop works off what is ready, asks sd-bus what to wait for, and sleeps until the socket, the
// deadline or a kick. The order matters: processing changes both the events and the deadline, so
// they are read afterwards. The shared_ptr parameter keeps the bus alive until the loop ends.
asio::awaitable<void> drive_bus(std::shared_ptr<Bus> b) {
    using asio::experimental::deferred;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    using asio::posix::descriptor_base;
    auto& io = *b->io_;
    for (;;) {
        if (b->closed_) break;
        int r = b->process_all();
        if (r < 0) {
            b->finish_all(errno_text(r));
            break;
        }
        if (sd_bus_is_open(b->bus_) <= 0) {
            b->finish_all("connection closed");
            break;
        }
        // Processing may have finished the Hello exchange, which connect_bus_at() waits for on
        // this condition.
        b->state_changed_.notify_all();
        const int events = sd_bus_get_events(b->bus_);
        std::uint64_t usec = UINT64_MAX;
        r = sd_bus_get_timeout(b->bus_, &usec);
        if (events < 0 || r < 0) {
            b->finish_all(errno_text(events < 0 ? events : r));
            break;
        }
        // A kick that is already pending means new work, perhaps queued by a callback just run.
        // The events and deadline above may be outdated by it, so the round starts over instead of
        // sleeping.
        if (b->kick_.take_pending()) continue;
        if (usec == UINT64_MAX) {
            // Without a deadline the timer is set as far off as it goes, so that the same group of
            // waits can be used.
            io.timer.expires_at(asio::steady_timer::time_point::max());
        } else {
            // sd-bus deadlines are CLOCK_MONOTONIC microseconds, the clock of steady_clock.
            io.timer.expires_at(asio::steady_timer::time_point(
                std::chrono::duration_cast<asio::steady_timer::duration>(
                    std::chrono::microseconds(usec))));
        }
        // Writability is waited for only when sd-bus asks for it. An idle socket is normally
        // writable, so waiting for that each time would wake the loop at once and make it spin.
        if (events & POLLOUT) {
            (void)co_await make_parallel_group(
                io.fd.async_wait(descriptor_base::wait_read, deferred),
                io.fd.async_wait(descriptor_base::wait_write, deferred),
                io.timer.async_wait(deferred), b->kick_.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        } else {
            (void)co_await make_parallel_group(
                io.fd.async_wait(descriptor_base::wait_read, deferred),
                io.timer.async_wait(deferred), b->kick_.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        }
    }
    if (io.fd.is_open()) (void)io.fd.release();
    b->driver_running_ = false;
}

std::string bus_address() {
    return env_or("BMS_BUS_ADDRESS", "unix:path=/run/zeva/bus");
}

// Tests for root or membership of the power group, by effective and then supplementary groups. In
// this file the answer only chooses the wording of a failure; admission itself is decided by the
// bus and the file system.
bool admitted_by_private_bus() {
    if (::geteuid() == 0) return true;
    const group* g = ::getgrnam(kPowerGroup);
    if (g == nullptr) return false;
    if (::getegid() == g->gr_gid) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    // If the second getgroups() fails, got is -1 and the loop does not run, which ends in false.
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == g->gr_gid) return true;
    return false;
}

namespace {

// Why the connection ended before the bus answered Hello. A bus that took the connection and
// then hung up is what a dbus-daemon does to a user its policy does not admit: it checks the
// user once the authentication is over and closes the connection without a word. Named as
// such for a user the device's private bus does not admit; anything else keeps its reason.
std::string refused_user() {
    return fmt::format("bus 拒絕了此使用者（uid {}）：裝置的私有 bus 只允許 root 與 {} 群組連線",
                       ::geteuid(), kPowerGroup);
}

std::string closed_before_hello(const std::string& why) {
    // The reason arrives as text, so it is compared with the strings given to finish_all().
    // Changing "connection closed" in drive_bus() means changing it here too.
    const bool hung_up =
        why == "connection closed" || why == errno_text(-ECONNRESET) || why == errno_text(-EPIPE);
    if (!hung_up) return why;
    if (!admitted_by_private_bus()) return refused_user();
    return fmt::format("bus 在回應 Hello 前關閉了連線（{}）", why);
}

// Why the connection could not start. The device's private bus socket belongs to root and the
// power group (mode 0660): anyone else is refused by the file system before the bus sees them.
std::string start_failure(int r) {
    if (r == -EACCES && !admitted_by_private_bus()) return refused_user();
    return errno_text(r);
}

}  // namespace

// Starts the connection, then the driver, and waits until the bus has answered Hello. The order is
// fixed: the descriptor exists only after sd_bus_start(), and without the driver nothing would
// read the answer.
asio::awaitable<Expected<std::shared_ptr<Bus>>> connect_bus_at(asio::any_io_executor ex,
                                                               std::string address) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) co_return Error{errno_text(r)};
    // From here on the Bus owns raw, so the early returns below need no clean-up of their own.
    auto bus = std::make_shared<Bus>(ex, raw);
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
        // Hello and every call without a time-out of its own.
        (r = sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec)) < 0)
        co_return Error{errno_text(r)};
    if ((r = sd_bus_start(raw)) < 0) co_return Error{start_failure(r)};
    r = sd_bus_get_fd(raw);
    if (r < 0) co_return Error{errno_text(r)};
    bus->io_ = std::make_unique<Bus::Io>(ex, r);
    bus->driver_running_ = true;
    runtime::spawn(ex, drive_bus(bus));
    // The Hello exchange completes on the event loop.
    while (!bus->closed_ && sd_bus_is_ready(raw) <= 0)
        co_await bus->state_changed_.wait();
    // A failure in the driver ends the wait too, since finish_all() sets closed_ and notifies the
    // same condition.
    if (bus->closed_) co_return Error{closed_before_hello(bus->close_reason_)};
    co_return bus;
}

asio::awaitable<Expected<std::shared_ptr<Bus>>> connect_bus(asio::any_io_executor ex) {
    return connect_bus_at(std::move(ex), bus_address());
}

// ---------------------------------------------------------------------------------------------
// Proxy

namespace {

int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<Proxy*>(userdata)->apply_change(m);
    return 0;
}

int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_method_error(m, nullptr)) static_cast<Proxy*>(userdata)->match_refused();
    return 0;
}

}  // namespace

Proxy::Proxy(std::shared_ptr<Bus> bus, std::string destination, std::string path,
             std::string interface)
    : bus_(std::move(bus)),
      destination_(std::move(destination)),
      path_(std::move(path)),
      interface_(std::move(interface)),
      loaded_cond_(std::make_shared<runtime::Condition>(bus_->executor())) {}

Proxy::~Proxy() {
    // Removes the signal subscription, whose callback has this object as userdata and must not run
    // once it is gone.
    sd_bus_slot_unref(match_slot_);
}

// Fills the cache for the first load and for signals alike. Subscribers get just the newest value:
// two changes before a subscriber wakes leave only the second in latest.
void Proxy::store(const std::string& name, const Value& v) {
    cache_.insert_or_assign(name, v);
    auto [b, e] = subscribers_.equal_range(name);
    for (auto it = b; it != e; ++it) {
        it->second.changes->latest = v;
        it->second.wake->notify();
    }
}

// Takes the three arguments of PropertiesChanged: interface name, changed values, invalidated
// names. They have to be read in sequence, since each read moves the message on. An argument that
// cannot be read ends the work and keeps what was applied before it.
void Proxy::apply_change(sd_bus_message* m) {
    auto iface = read_value(m);
    if (!iface) return;
    const auto* name = iface.value().get_if<std::string>();
    if (name == nullptr || *name != interface_) return;
    auto changed = read_value(m);
    if (!changed) return;
    if (auto map = to_prop_map(changed.value())) {
        for (const auto& [k, v] : *map)
            store(k, v);
    }
    auto invalidated = read_value(m);
    if (!invalidated) return;
    // Invalidated names come without a value. Dropping the cached one keeps get() from returning
    // an outdated value.
    if (const auto* a = invalidated.value().get_if<Array>()) {
        for (const auto& item : a->items)
            if (const auto* k = item.get_if<std::string>()) cache_.erase(*k);
    }
}

// Wakes the subscribers so that they can notice the failed subscription instead of waiting for
// changes.
void Proxy::match_refused() {
    match_failed_ = true;
    for (auto& [name, s] : subscribers_)
        s.wake->notify();
}

// The wake-up is registered with the bus as well, so a subscriber also wakes when the connection
// closes. The changes object is shared: store() writes into it and the subscriber reads it.
std::shared_ptr<PropertyChanges> Proxy::subscribe(const std::string& name,
                                                  std::shared_ptr<runtime::Wakeup> wake) {
    auto changes = std::make_shared<PropertyChanges>();
    bus_->on_close(wake);
    subscribers_.emplace(name, Subscriber{changes, std::move(wake)});
    return changes;
}

Expected<MessagePtr> Proxy::new_call(const char* method) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_->get(), &m, destination_.c_str(), path_.c_str(),
                                           interface_.c_str(), method);
    if (r < 0) return Error{errno_text(r)};
    return MessagePtr(m);
}

asio::awaitable<void> Proxy::load() {
    if (loaded_) co_return;
    // A coroutine that comes while another is loading waits for that one instead of sending a
    // second GetAll.
    if (load_started_) {
        while (!loaded_)
            co_await loaded_cond_->wait();
        co_return;
    }
    // Set before the first suspension; a second caller could otherwise get in while this one waits
    // for the reply.
    load_started_ = true;
    // Subscribe first, so that no change between the GetAll and the subscription is missed.
    const std::string rule = fmt::format(
        "type='signal',sender='{}',path='{}',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',arg0='{}'",
        destination_, path_, interface_);
    if (sd_bus_add_match_async(bus_->get(), &match_slot_, rule.c_str(), on_properties_changed,
                               on_match_installed, this) < 0)
        match_refused();
    bus_->kick();

    auto all = co_await get_all();
    if (all) {
        for (const auto& [k, v] : all.value())
            store(k, v);
    } else if (all.error().name == kNoReply) {
        // Remembered so that later get() calls for uncached names fail at once. Otherwise each of
        // them would wait out the full time-out of a service that does not answer.
        unanswered_ = all.error();
    }
    // Set on failure too, which also frees the coroutines waiting above. Unless the failure was a
    // missing reply, get() then tries properties singly, so a service that refuses GetAll can
    // still be read.
    loaded_ = true;
    loaded_cond_->notify_all();
}

asio::awaitable<Expected<PropMap>> Proxy::get_all() {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_->get(), &raw, destination_.c_str(), path_.c_str(),
                                           "org.freedesktop.DBus.Properties", "GetAll");
    MessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "s", interface_.c_str());
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await bus_->call(std::move(m));
    if (!reply) co_return reply.error();
    auto all = read_value(reply.value().get());
    if (!all) co_return all.error();
    if (auto map = to_prop_map(all.value())) co_return std::move(*map);
    co_return Error{"GetAll reply is not a dictionary of properties"};
}

// Tries three sources in order: the cache, the remembered no-reply error, and a Get call for this
// one property. The result of that call is not cached, so the next get() asks again unless a
// signal has brought the value.
asio::awaitable<Expected<Value>> Proxy::get(std::string name) {
    co_await load();
    if (auto it = cache_.find(name); it != cache_.end()) co_return it->second;
    if (unanswered_) co_return *unanswered_;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_->get(), &raw, destination_.c_str(), path_.c_str(),
                                           "org.freedesktop.DBus.Properties", "Get");
    MessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "ss", interface_.c_str(), name.c_str());
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await bus_->call(std::move(m));
    if (!reply) co_return reply.error();
    co_return read_value(reply.value().get());
}

Expected<std::shared_ptr<Proxy>> open_battery_proxy(std::shared_ptr<Bus> bus) {
    if (!bus || bus->closed()) return Error{"connection closed"};
    return std::make_shared<Proxy>(std::move(bus), kServiceName, kObjectPath, kInterface);
}

asio::awaitable<Expected<std::monostate>> ping_service(Proxy& p) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(p.bus().get(), &raw, kServiceName, kObjectPath,
                                           "org.freedesktop.DBus.Peer", "Ping");
    MessagePtr m(raw);
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await p.call(std::move(m));
    if (!reply) co_return reply.error();
    co_return std::monostate{};
}

bool not_on_bus(const Error& e) {
    return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

std::string ping_failure_text(const Error& e) {
    if (not_on_bus(e)) return fmt::format("找不到服務：bus 上沒有 {}", kServiceName);
    if (e.name == kNoReply)
        return fmt::format("服務沒有回應：{} 秒內沒有回答", kCallTimeoutUsec / 1'000'000);
    return fmt::format("找不到服務：{}", e.text);
}

asio::awaitable<Expected<std::shared_ptr<Proxy>>> connect_service(asio::any_io_executor ex) {
    auto bus = co_await connect_bus(ex);
    if (!bus) co_return Error{fmt::format("連線失敗：{}", bus.error().text)};
    auto proxy = open_battery_proxy(bus.value());
    if (!proxy) co_return Error{fmt::format("找不到服務：{}", proxy.error().text)};
    auto ping = co_await ping_service(*proxy.value());
    if (!ping) {
        // The driver still holds the bus, so returning alone would leave the connection running;
        // close() ends the driver.
        bus.value()->close();
        co_return Error{ping_failure_text(ping.error()), ping.error().name};
    }
    co_return proxy;
}

asio::awaitable<Expected<std::uint32_t>> bus_name_pid(Bus& bus, const std::string& name) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetConnectionUnixProcessID");
    MessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "s", name.c_str());
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await bus.call(std::move(m));
    if (!reply) co_return reply.error();
    std::uint32_t pid = 0;
    r = sd_bus_message_read_basic(reply.value().get(), 'u', &pid);
    // A result of 0 means the reply held no value, which has no errno to show.
    if (r <= 0) co_return Error{r < 0 ? errno_text(r) : "reply without a process id"};
    co_return pid;
}

std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat) {
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, so the fields are
    // counted from the last ')'. The start time is field 22.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Counting starts at 3 because the rest begins with the state, the field after the name. In "7
    // (a) b) S 1 ..." the last ')' makes S field 3 and 1 field 4.
    for (int field = 3;; ++field) {
        const auto b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(b);
        // A line feed ends a word but is not skipped like a space, so a line that is too short
        // yields empty words up to field 22 and then nullopt.
        const auto e = rest.find_first_of(" \n");
        const std::string_view word = rest.substr(0, e);
        if (field == 22) {
            std::uint64_t ticks = 0;
            auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
            if (word.empty() || ec != std::errc() || end != word.data() + word.size())
                return std::nullopt;
            return ticks;
        }
        if (e == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(e);
    }
}

namespace {

// At most 64 KiB of a small file (/proc), or nothing when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() < 65536) continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    ::close(fd);
    return out;
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> service_clock_ms(Proxy& p) {
    auto pid = co_await bus_name_pid(p.bus(), kServiceName);
    if (!pid) co_return std::nullopt;
    auto stat = read_small_file(fmt::format("/proc/{}/stat", pid.value()));
    if (!stat) co_return std::nullopt;
    auto ticks = start_ticks_from_stat(*stat);
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    // A process's start time counts from boot, suspended time included, as CLOCK_BOOTTIME does.
    if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) co_return std::nullopt;
    const std::uint64_t now_ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    // Multiplying first keeps the fraction: 12345 ticks at 100 per second are 123450 ms. With now
    // at 200000 ms the result is 76550.
    const std::uint64_t start_ms = *ticks * 1000 / static_cast<std::uint64_t>(hz);
    // Guards the unsigned subtraction, which would wrap to a huge number if the start lay after
    // now.
    co_return now_ms >= start_ms ? now_ms - start_ms : 0;
}

asio::awaitable<std::string> describe_connection(Bus& bus, const std::string& unique_name) {
    auto pid = co_await bus_name_pid(bus, unique_name);
    if (!pid) co_return unique_name;
    std::string command;
    if (auto cmdline = read_small_file(fmt::format("/proc/{}/cmdline", pid.value()))) {
        // The arguments in cmdline are separated by NUL bytes, which become spaces to give one
        // readable line.
        for (char& c : *cmdline)
            if (c == '\0') c = ' ';
        command = decode_lossy(trim(*cmdline));
        // 77 bytes plus the three of the ellipsis make 80. The cut counts bytes and may split a
        // multi-byte character, so the piece is decoded again.
        if (command.size() > 80) command = decode_lossy(command.substr(0, 77)) + "…";
    }
    // Unique names are per bus: the name is looked up on this bus, and said so.
    if (command.empty())
        co_return fmt::format("{}（本 bus 上為 pid {}）", unique_name, pid.value());
    co_return fmt::format("{}（本 bus 上為 pid {}：{}）", unique_name, pid.value(), command);
}

namespace {
// The name is taken by value because the coroutine runs on after the call, when a caller's
// temporary may be gone. The proxy is a reference and has to outlive the wait.
template <class T>
asio::awaitable<Expected<T>> get_as(Proxy& p, std::string name) {
    auto v = co_await p.get(name);
    if (!v) co_return v.error();
    if (const T* x = v.value().template get_if<T>()) co_return *x;
    co_return Error{fmt::format("property {} has an unexpected type", name)};
}
}  // namespace

asio::awaitable<Expected<std::string>> get_string(Proxy& p, std::string name) {
    return get_as<std::string>(p, std::move(name));
}
asio::awaitable<Expected<std::uint32_t>> get_u32(Proxy& p, std::string name) {
    return get_as<std::uint32_t>(p, std::move(name));
}
asio::awaitable<Expected<std::uint64_t>> get_u64(Proxy& p, std::string name) {
    return get_as<std::uint64_t>(p, std::move(name));
}
asio::awaitable<Expected<bool>> get_bool(Proxy& p, std::string name) {
    return get_as<bool>(p, std::move(name));
}

asio::awaitable<Expected<PropMap>> get_dict(Proxy& p, std::string name) {
    auto v = co_await p.get(name);
    if (!v) co_return v.error();
    if (auto d = to_prop_map(v.value())) co_return std::move(*d);
    co_return Error{fmt::format("property {} has an unexpected type", name)};
}

asio::awaitable<Expected<PanelPower>> get_panel_power(Proxy& p) {
    auto v = co_await p.get("PanelPower");
    if (!v) co_return v.error();
    if (auto pp = to_panel_power(v.value())) co_return std::move(*pp);
    co_return Error{"property PanelPower has an unexpected type"};
}

// The handle returned is what release_panel_power() has to be given. The call carries its own
// time-out, kBoardCallTimeoutUsec, in place of the general one.
asio::awaitable<Expected<std::uint32_t>> acquire_panel_power(Proxy& p, std::uint32_t timeout_ms) {
    auto m = p.new_call("AcquirePanelPower");
    if (!m) co_return m.error();
    int r = sd_bus_message_append(m.value().get(), "u", timeout_ms);
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await p.call(std::move(m.value()), kBoardCallTimeoutUsec);
    if (!reply) co_return reply.error();
    std::uint32_t handle = 0;
    r = sd_bus_message_read_basic(reply.value().get(), 'u', &handle);
    if (r <= 0) co_return Error{r < 0 ? errno_text(r) : "reply without a lease handle"};
    co_return handle;
}

asio::awaitable<Expected<std::monostate>> release_panel_power(Proxy& p, std::uint32_t handle) {
    auto m = p.new_call("ReleasePanelPower");
    if (!m) co_return m.error();
    int r = sd_bus_message_append(m.value().get(), "u", handle);
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await p.call(std::move(m.value()));
    if (!reply) co_return reply.error();
    co_return std::monostate{};
}

asio::awaitable<Expected<std::monostate>> request_power_off(Proxy& p) {
    auto m = p.new_call("RequestPowerOff");
    if (!m) co_return m.error();
    auto reply = co_await p.call(std::move(m.value()), kBoardCallTimeoutUsec);
    // Success means that the service replied without an error; it does not tell that the power is
    // already off.
    if (!reply) co_return reply.error();
    co_return std::monostate{};
}

}  // namespace cellprobe
