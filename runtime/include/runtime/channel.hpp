// Bounded multi-producer, single-consumer channel for one single-threaded io_context.
//
//   auto [tx, rx] = runtime::make_channel<T>(ex, 16);
//
// Sender (copyable; every copy counts as a sender):
//   co_await tx.send(v)  waits for room; false when the receiver is gone (v is dropped).
//   tx.try_send(v)       never waits; false (v dropped) when full or the receiver is gone.
//   tx.has_room()        a try_send now would not fail for want of room.
//   tx.wait_turn(w)      puts Wakeup w in the line of producers waiting for room: each time an
//                        element leaves the buffer, the first in line is notified and leaves
//                        the line (all of them when the receiver goes). Producers that take
//                        one element per turn thus share the room in turn. tx.leave_line(w)
//                        before w goes.
// Receiver (move-only, exactly one):
//   co_await rx.receive()  the next element, or nullopt once every sender is gone and the
//                          buffer is drained.
//   rx.try_receive()       an element, Empty, or Closed (no sender left, buffer drained).
//   rx.attach(wakeup)      also notify this Wakeup on every send and when the last sender goes.
// Dropping the receiver discards what is buffered and wakes every waiting sender, whose send
// then returns false. Dropping the last sender wakes the receiver.
//
// All handles must be destroyed before the io_context they were made on.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/wakeup.hpp"

namespace runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    ChannelState(const asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), room(ex), data(ex) {}

    void wake_receiver() {
        data.notify_all();
        if (observer) observer->notify();
    }

    // An element left the buffer.
    void wake_producers() {
        room.notify_all();
        if (!line.empty()) {
            Wakeup* first = line.front();
            line.pop_front();
            first->notify();
        }
    }

    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Condition room;  // senders wait here for room or for the receiver to go
    Condition data;  // the receiver waits here
    Wakeup* observer = nullptr;
    std::deque<Wakeup*> line;  // producers waiting for their turn at the room
};
}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender now.
    void reset() {
        if (!s_) return;
        if (--s_->senders == 0) s_->wake_receiver();
        s_.reset();
    }

    asio::awaitable<bool> send(T value) {
        auto s = s_;  // keep the state while suspended
        if (!s) co_return false;
        for (;;) {
            if (!s->receiver_alive) co_return false;
            if (s->buffer.size() < s->capacity) {
                s->buffer.push_back(std::move(value));
                s->wake_receiver();
                co_return true;
            }
            co_await s->room.wait();
        }
    }

    bool try_send(T value) {
        if (!s_ || !s_->receiver_alive || s_->buffer.size() >= s_->capacity) return false;
        s_->buffer.push_back(std::move(value));
        s_->wake_receiver();
        return true;
    }

    // True when the receiver is gone.
    bool is_closed() const { return !s_ || !s_->receiver_alive; }

    bool has_room() const { return is_closed() || s_->buffer.size() < s_->capacity; }

    void wait_turn(Wakeup& w) {
        if (has_room()) {
            w.notify();
            return;
        }
        for (Wakeup* x : s_->line)
            if (x == &w) return;
        s_->line.push_back(&w);
    }

    void leave_line(Wakeup& w) {
        if (!s_) return;
        std::erase(s_->line, &w);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor&,
                                                          std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

struct Empty {};
struct Closed {};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    void reset() {
        if (!s_) return;
        s_->receiver_alive = false;
        s_->buffer.clear();
        s_->observer = nullptr;
        s_->room.notify_all();
        for (Wakeup* w : std::exchange(s_->line, {}))
            w->notify();
        s_.reset();
    }

    std::variant<T, Empty, Closed> try_receive() {
        if (!s_) return Closed{};
        if (!s_->buffer.empty()) {
            T v = std::move(s_->buffer.front());
            s_->buffer.pop_front();
            s_->wake_producers();
            return v;
        }
        if (s_->senders == 0) return Closed{};
        return Empty{};
    }

    asio::awaitable<std::optional<T>> receive() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        for (;;) {
            if (!s->buffer.empty()) {
                T v = std::move(s->buffer.front());
                s->buffer.pop_front();
                s->wake_producers();
                co_return v;
            }
            if (s->senders == 0) co_return std::nullopt;
            co_await s->data.wait();
        }
    }

    void attach(Wakeup& w) {
        if (s_) s_->observer = &w;
    }

    std::size_t size() const { return s_ ? s_->buffer.size() : 0; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor&,
                                                          std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& ex,
                                               std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime
