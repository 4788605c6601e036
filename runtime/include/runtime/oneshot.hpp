// One-shot reply slot.
//
//   auto [slot, answer] = runtime::make_oneshot<Reply>(ex);
//   slot.send(v);                 // at most once; later sends are ignored
//   co_await answer.receive();    // the value, or nullopt when the slot was dropped unanswered
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "runtime/wakeup.hpp"

namespace runtime::oneshot {

namespace detail {
template <class T>
struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex) {}
    std::optional<T> value;
    bool sender_alive = true;
    Condition done;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // Delivers the value; a receiver that has gone away simply never reads it.
    void send(T value) {
        if (!s_) return;
        s_->value = std::move(value);
        drop();
    }

    explicit operator bool() const { return s_ != nullptr; }

  private:
    void drop() {
        if (!s_) return;
        s_->sender_alive = false;
        s_->done.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

    // The value, or nullopt when the slot was dropped without an answer.
    asio::awaitable<std::optional<T>> receive() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        while (s->sender_alive)
            co_await s->done.wait();
        co_return std::move(s->value);
    }

  private:
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_oneshot(const asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::State<T>>(ex);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::oneshot
