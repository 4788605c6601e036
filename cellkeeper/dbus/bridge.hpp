// One sd-bus connection driven by the service's io_context.
//
// The bridge task waits on the connection's descriptor (readable, and writable while output is
// queued), on sd-bus's own deadline and on a wake-up, and calls sd_bus_process until it has
// nothing left to do. Code that writes to the bus outside an sd-bus callback (signals, deferred
// method replies) calls flush() so that the bridge writes out what is left and looks again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/wakeup.hpp"

namespace ck::dbus {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Connects to address as a bus client and waits until the bus has answered Hello.
    // nullptr and the reason in error on failure.
    static std::shared_ptr<Connection> open(const asio::any_io_executor& ex,
                                            const std::string& address, const char* description,
                                            std::string& error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sd_bus* bus() const { return bus_; }
    const asio::any_io_executor& executor() const { return ex_; }

    // Asks the bridge to write out queued messages and process again.
    void flush() { wake_.notify(); }

    // Runs once the bridge has stopped (the connection broke).
    void on_close(std::function<void()> f) { on_close_.push_back(std::move(f)); }

    // Keeps v alive as long as the connection (sd-bus callbacks point into it).
    template <class T>
    T* keep(std::unique_ptr<T> v) {
        T* p = v.get();
        kept_.push_back(std::shared_ptr<void>(std::move(v)));
        return p;
    }

  private:
    Connection(const asio::any_io_executor& ex, sd_bus* bus);
    friend asio::awaitable<void> run_bridge(std::shared_ptr<Connection> c);
    void closed();

    asio::any_io_executor ex_;
    runtime::Wakeup wake_;
    std::vector<std::function<void()>> on_close_;
    std::vector<std::shared_ptr<void>> kept_;  // released after the bus
    sd_bus* bus_ = nullptr;
};

// The bridge task of one connection; ends when the connection breaks.
asio::awaitable<void> run_bridge(std::shared_ptr<Connection> c);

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
