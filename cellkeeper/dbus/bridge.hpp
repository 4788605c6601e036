// One sd-bus connection driven by the service's io_context.
//
// The bridge task waits on the connection's descriptor (readable, and writable while output is
// queued), on sd-bus's own deadline and on a wake-up, and calls sd_bus_process until it has
// nothing left to do. Code that writes to the bus outside an sd-bus callback (signals, deferred
// method replies) calls flush() so that the bridge writes out what is left and looks again.
//
// Every call the bridge takes makes a reply. While the bus does not read what the connection
// already wrote (more than kPauseReadsAbove waits in the socket, or anything in sd-bus's own
// write queue), the bridge takes no new message: the calls wait in the bus daemon, within its
// limits, instead of their replies piling up in the service. Such a pause longer than
// kStallReportAfter is logged at WARN, once per episode, and so is its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "runtime/wakeup.hpp"

namespace ck::dbus {

inline constexpr std::size_t kPauseReadsAbove = 256 * 1024;
inline constexpr auto kStallReportAfter = std::chrono::seconds(2);

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Starts connecting to address as a bus client without waiting: the bridge task carries
    // out the authentication and Hello, and calls made meanwhile are queued until then.
    // nullptr and the reason in error when the connection cannot even be started.
    static std::shared_ptr<Connection> start(const asio::any_io_executor& ex,
                                             const std::string& address, const char* description,
                                             std::string& error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sd_bus* bus() const { return bus_; }
    const asio::any_io_executor& executor() const { return ex_; }

    // Asks the bridge to write out queued messages and process again.
    void flush() { wake_.notify(); }

    // Reads the next message only while intake has room. Every message makes at most one
    // request and the handlers hand it over at once, so requests reach the loop in the order
    // the bus delivered them, and a flood waits at its source instead of in a crowd of tasks.
    void gate_reads(RequestTx intake) { intake_ = std::move(intake); }

    // Bytes written to the connection's socket that the bus has not read yet (0 once the
    // connection is closed). sd-bus keeps what the socket does not take, which happens only
    // once this is near the socket's send buffer.
    std::size_t unread_output() const;

    // Messages sd-bus keeps because the socket did not take them.
    std::uint64_t queued_writes() const;

    // More than `bound` of the output waits for the bus, or sd-bus keeps some of it itself.
    bool output_backed_up(std::size_t bound) const {
        return queued_writes() > 0 || unread_output() > bound;
    }

    // "private" or "system": the description the connection was started with.
    const std::string& label() const { return label_; }

    // True once the bus has answered Hello.
    bool ready() const { return sd_bus_is_ready(bus_) > 0; }

    // Closes the connection; the bridge ends and the on_close hooks run.
    void close();

    // Runs once the bridge has stopped (the connection broke, or close() was called).
    void on_close(std::function<void()> f) { on_close_.push_back(std::move(f)); }

    // True once the bridge has stopped without close(): the bus closed the connection, or it
    // failed. end_reason() is then what sd-bus reported.
    bool lost() const { return ended_ && !closed_by_us_; }
    std::string end_reason() const;

    // Keeps v alive as long as the connection (sd-bus callbacks point into it).
    template <class T>
    T* keep(std::unique_ptr<T> v) {
        T* p = v.get();
        kept_.push_back(std::shared_ptr<void>(std::move(v)));
        return p;
    }

  private:
    Connection(const asio::any_io_executor& ex, sd_bus* bus, std::string label);
    friend asio::awaitable<void> run_bridge(std::shared_ptr<Connection> c);
    void closed();
    // Keeps the account of pauses for want of room on the bus, and logs the long ones.
    void note_paused(bool paused);

    asio::any_io_executor ex_;
    runtime::Wakeup wake_;
    std::optional<RequestTx> intake_;
    std::vector<std::function<void()>> on_close_;
    std::vector<std::shared_ptr<void>> kept_;  // released after the bus
    sd_bus* bus_ = nullptr;
    std::string label_;
    std::optional<std::chrono::steady_clock::time_point> paused_since_;
    std::chrono::system_clock::time_point paused_since_wall_;
    bool stall_reported_ = false;
    bool ended_ = false;
    bool closed_by_us_ = false;
    int end_error_ = 0;
};

// The bridge task of one connection; ends when the connection breaks.
asio::awaitable<void> run_bridge(std::shared_ptr<Connection> c);

// One method call made with an sd-bus *_async function: pass slot() and this as its slot and
// userdata, with on_reply as its callback, then wait for the outcome. Dropping it cancels the
// callback.
class AsyncCall {
  public:
    explicit AsyncCall(const asio::any_io_executor& ex) : wake_(ex) {}
    ~AsyncCall() { sd_bus_slot_unref(slot_); }
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    sd_bus_slot** slot() { return &slot_; }

    // Records the reply; a method return is handed to check, whose text (if any) is the error.
    static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*);
    std::function<std::optional<std::string>(sd_bus_message*)> check;

    // nullopt once the call succeeded; the error text when it failed or got no answer by the
    // deadline.
    asio::awaitable<std::optional<std::string>> outcome(std::chrono::steady_clock::duration limit);

  private:
    runtime::Wakeup wake_;
    sd_bus_slot* slot_ = nullptr;
    bool done_ = false;
    std::optional<std::string> error_;
};

// Owning reference to a message, for answering a method call later.
class MessageRef {
  public:
    explicit MessageRef(sd_bus_message* m) : m_(sd_bus_message_ref(m)) {}
    MessageRef(MessageRef&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
    MessageRef& operator=(MessageRef&&) = delete;
    ~MessageRef() { sd_bus_message_unref(m_); }
    sd_bus_message* get() const { return m_; }

  private:
    sd_bus_message* m_;
};

}  // namespace ck::dbus
