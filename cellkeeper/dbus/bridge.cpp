/*
 * Drives sd-bus connections from an asio executor. run_bridge loops over one connection: it
 * processes messages until sd-bus has nothing to do, the request channel is full or the output
 * backs up, and then sleeps on the wait that fits. Wakeups from flush(), close() or the channel
 * end that sleep early. When sd-bus reports an error the loop stops and closed() runs the hooks,
 * so these must be registered before then. AsyncCall uses the same kind of wakeup to let a
 * coroutine await one reply.
 */
#include "dbus/bridge.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include "os_error.hpp"

namespace ck::dbus {

namespace {
// Messages handled before the bridge lets other tasks run.
constexpr int kBatch = 64;
// How often a connection whose output waits for the bus is looked at again.
constexpr auto kPausedRetry = std::chrono::milliseconds(10);
constexpr const char* kTarget = "cellkeeper::dbus::server";

}  // namespace

Connection::Connection(const asio::any_io_executor& ex, sd_bus* bus, std::string label)
    : ex_(ex), wake_(ex), bus_(bus), label_(std::move(label)) {}

// Gives up the place in the channel's line first, because wake_ is about to go. The bus is
// released in the body, before the members are destroyed, so what kept_ holds outlives the
// callbacks that point to it.
Connection::~Connection() {
    if (intake_) intake_->leave_line(wake_);
    sd_bus_flush_close_unref(bus_);
}

std::size_t Connection::unread_output() const {
    const int fd = sd_bus_get_fd(bus_);
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) < 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

std::uint64_t Connection::queued_writes() const {
    std::uint64_t n = 0;
    if (sd_bus_get_n_queued_write(bus_, &n) < 0) return 0;
    return n;
}

// Example: a pause of 1.5 s logs nothing; one of 2.5 s is reported at the first look from 2 s on
// and again when it ends, with stalled_ms near 2500.
void Connection::note_paused(bool paused) {
    using ck::log::kv;
    const auto now = std::chrono::steady_clock::now();
    if (paused) {
        if (!paused_since_) {
            paused_since_ = now;
            paused_since_wall_ = std::chrono::system_clock::now();
        } else if (!stall_reported_ && now - *paused_since_ >= kStallReportAfter) {
            stall_reported_ = true;
            CK_LOG(ck::log::Level::Warn, kTarget, "D-Bus 連線送不出去，暫停受理新的呼叫",
                   kv("bus", label_), kv("since", ck::log::format_timestamp(paused_since_wall_)),
                   kv("unread_bytes", unread_output()));
        }
        return;
    }
    if (!paused_since_) return;
    if (stall_reported_) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *paused_since_).count();
        CK_LOG(ck::log::Level::Warn, kTarget, "D-Bus 連線恢復送出，重新受理呼叫", kv("bus", label_),
               kv("since", ck::log::format_timestamp(paused_since_wall_)), kv("stalled_ms", ms));
    }
    paused_since_.reset();
    stall_reported_ = false;
}

std::string Connection::end_reason() const {
    return end_error_ < 0 ? describe_os_error(end_error_) : std::string("connection closed");
}

void Connection::close() {
    // Set first so that lost() does not take this for a broken connection. The wakeup then makes a
    // sleeping bridge call sd_bus_process, whose error on a closed bus ends its loop.
    closed_by_us_ = true;
    sd_bus_close(bus_);
    wake_.notify();
}

int AsyncCall::on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<AsyncCall*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        call->error_ =
            fmt::format("{}: {}", e->name ? e->name : "error", e->message ? e->message : "");
    } else if (call->check) {
        call->error_ = call->check(m);
    }
    // Set after error_ and before the wakeup, since outcome() goes by done_ alone.
    call->done_ = true;
    call->wake_.notify();
    return 1;
}

asio::awaitable<std::optional<std::string>> AsyncCall::outcome(
    std::chrono::steady_clock::duration limit) {
    // Fixed once, so that early wakeups do not extend the wait; the loop goes back to sleep until
    // done_ is set or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline)
        (void)co_await wake_.wait_until(deadline);
    if (!done_) {
        co_return fmt::format("no answer within {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    co_return error_;
}

std::shared_ptr<Connection> Connection::start(const asio::any_io_executor& ex,
                                              const std::string& address, const char* description,
                                              std::string& error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) {
        error = describe_os_error(r);
        return nullptr;
    }
    // Owns the bus from here on, so the early return below releases it. The address and the client
    // flag come before sd_bus_start, because sd-bus refuses to change them on a started bus.
    std::shared_ptr<Connection> c(new Connection(ex, bus, description));
    (void)sd_bus_set_description(bus, description);
    if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
        error = fmt::format("{}: {}", address, describe_os_error(r));
        return nullptr;
    }
    return c;
}

void Connection::closed() {
    // Set before the hooks, so they can already ask lost(). The list is moved out so that a hook
    // may add another without disturbing the loop.
    ended_ = true;
    auto hooks = std::move(on_close_);
    for (auto& f : hooks)
        f();
}

asio::awaitable<void> run_bridge(std::shared_ptr<Connection> c) {
    namespace ex = asio::experimental;
    using Desc = asio::posix::stream_descriptor;
    using clock = asio::steady_timer::clock_type;

    sd_bus* bus = c->bus();
    // A duplicate for the reactor, so that sd-bus stays the only owner of its own descriptor.
    int fd = sd_bus_get_fd(bus);
    if (fd < 0 || (fd = ::dup(fd)) < 0) {
        c->end_error_ = fd < 0 ? fd : -errno;
        c->closed();
        co_return;
    }
    Desc desc(c->executor(), fd);
    asio::steady_timer timer(c->executor());

    for (;;) {
        // Wakeups up to now are covered by the pass that follows; one that arrives during it is
        // caught before the sleep below.
        c->wake_.take_pending();
        int r = 0;
        bool waiting_for_room = false;
        bool paused = false;
        for (int n = 0;;) {
            // Checked before each message, since a message can make a request. A closed bus skips
            // this, so that sd_bus_process can report the error instead of the bridge waiting for
            // room.
            if (c->intake_ && !c->intake_->has_room() && sd_bus_is_open(bus) > 0) {
                c->intake_->wait_turn(c->wake_);
                waiting_for_room = true;
                break;
            }
            if (c->output_backed_up(kPauseReadsAbove)) {
                paused = true;
                break;
            }
            if ((r = sd_bus_process(bus, nullptr)) <= 0) break;
            if (++n == kBatch) {
                co_await asio::post(c->executor(), asio::use_awaitable);
                n = 0;
            }
        }
        if (r < 0) {
            c->end_error_ = r;
            break;
        }
        c->note_paused(paused);
        if (waiting_for_room) {
            // Our turn at the request channel, a flush, or a close.
            co_await c->wake_.wait();
            continue;
        }
        if (paused) {
            // The bus reads what waits, or not: look again shortly (the kernel does not tell
            // when a socket's queue shrinks below a mark). What sd-bus keeps itself goes out once
            // the socket takes more: sd_bus_process then writes and, should it not finish a
            // message, reads one more.
            timer.expires_after(kPausedRetry);
            auto deadline = timer.async_wait(ex::deferred);
            auto wake = c->wake_.async_wait(ex::deferred);
            if (c->queued_writes() > 0) {
                auto write = desc.async_wait(Desc::wait_write, ex::deferred);
                auto [order, e1, e2, e3] =
                    co_await ex::make_parallel_group(std::move(write), std::move(deadline),
                                                     std::move(wake))
                        .async_wait(ex::wait_for_one(), asio::use_awaitable);
                (void)e1, (void)e2, (void)e3;
                // Index 0 is the write wait: the socket takes data again, so sd-bus gets one call
                // to write its queue.
                if (order[0] == 0 && (r = sd_bus_process(bus, nullptr)) < 0) {
                    c->end_error_ = r;
                    break;
                }
            } else {
                (void)co_await ex::make_parallel_group(std::move(deadline), std::move(wake))
                    .async_wait(ex::wait_for_one(), asio::use_awaitable);
            }
            continue;
        }
        int events = sd_bus_get_events(bus);
        if (events < 0) {
            c->end_error_ = events;
            break;
        }
        // sd-bus gives an absolute time in microseconds on the monotonic clock, which steady_clock
        // shares on Linux, so it is used as a time point and not added to now. UINT64_MAX means no
        // deadline, and 0 means process at once.
        std::uint64_t usec = UINT64_MAX;
        if (sd_bus_get_timeout(bus, &usec) < 0) usec = UINT64_MAX;
        if (usec == 0 || c->wake_.take_pending()) continue;
        timer.expires_at(usec == UINT64_MAX ? clock::time_point::max()
                                            : clock::time_point(std::chrono::microseconds(usec)));

        auto read = desc.async_wait(Desc::wait_read, ex::deferred);
        auto deadline = timer.async_wait(ex::deferred);
        auto wake = c->wake_.async_wait(ex::deferred);
        // Waited for only on demand: an idle socket is normally writable, so the wait would end at
        // once and the loop would spin.
        if (events & POLLOUT) {
            auto write = desc.async_wait(Desc::wait_write, ex::deferred);
            (void)co_await ex::make_parallel_group(std::move(read), std::move(write),
                                                   std::move(deadline), std::move(wake))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        } else {
            (void)co_await ex::make_parallel_group(std::move(read), std::move(deadline),
                                                   std::move(wake))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        }
    }
    // The channel must not go on offering a turn to a bridge that has stopped.
    if (c->intake_) c->intake_->leave_line(c->wake_);
    c->closed();
}

}  // namespace ck::dbus
