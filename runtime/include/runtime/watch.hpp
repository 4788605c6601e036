// Latest-value publication: one writer, many readers.
//
//   auto pub = runtime::Publisher<State>(ex, initial);
//   auto sub = pub.subscribe();
//   pub.publish(v);              // replaces the value, advances the version, wakes readers
//   sub.current();               // a copy of the current value, at any time
//   co_await sub.changed();      // true once a version newer than the last seen exists
//                                // (returns at once if one already does); false when the
//                                // writer is gone and nothing newer is left to see
//   sub.mark_seen();             // remember the current version as seen
// Several publications between two looks coalesce into one wake-up.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/wakeup.hpp"

namespace runtime {

namespace detail {
template <class T>
struct WatchState {
    WatchState(const asio::any_io_executor& ex, T v) : value(std::move(v)), changed(ex) {}
    T value;
    std::uint64_t version = 0;
    bool writer_alive = true;
    Condition changed;
};
}  // namespace detail

template <class T>
class Subscriber {
  public:
    Subscriber() = default;
    explicit Subscriber(std::shared_ptr<detail::WatchState<T>> s)
        : s_(std::move(s)), seen_(s_->version) {}

    T current() const { return s_->value; }
    const T& peek() const { return s_->value; }
    std::uint64_t version() const { return s_->version; }

    void mark_seen() { seen_ = s_->version; }
    bool has_changed() const { return s_->version != seen_; }
    bool writer_alive() const { return s_->writer_alive; }

    asio::awaitable<bool> changed() {
        auto s = s_;
        for (;;) {
            if (s->version != seen_) co_return true;
            if (!s->writer_alive) co_return false;
            co_await s->changed.wait();
        }
    }

  private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
class Publisher {
  public:
    Publisher(const asio::any_io_executor& ex, T initial)
        : s_(std::make_shared<detail::WatchState<T>>(ex, std::move(initial))) {}
    Publisher(Publisher&& o) noexcept : s_(std::move(o.s_)) {}
    Publisher& operator=(Publisher&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher() { close(); }

    void publish(T v) {
        s_->value = std::move(v);
        ++s_->version;
        s_->changed.notify_all();
    }

    const T& current() const { return s_->value; }
    Subscriber<T> subscribe() const { return Subscriber<T>(s_); }

    // Drops the writer side now: readers learn that the publication is closed.
    void close() {
        if (!s_) return;
        s_->writer_alive = false;
        s_->changed.notify_all();
        s_.reset();
    }

  private:
    std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace runtime
