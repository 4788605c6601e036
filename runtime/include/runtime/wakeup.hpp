// Wake-up primitives for coroutines on one single-threaded io_context.
//
// Condition: any number of coroutines wait; notify_all() resumes them all. There is no
// suspension point between a waiter's check of its predicate and the start of its wait, so a
// notification can never fall between the two.
//
// Wakeup: one waiter, with a pending flag so that a notify() that happens while nobody waits is
// kept for the next wait. It is the building block of fair multi-way waits: attach it to
// several channels (Receiver::attach), wait on it, then look at every source without waiting.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace runtime {

class Condition {
  public:
    explicit Condition(const asio::any_io_executor& ex)
        : timer_(ex, asio::steady_timer::time_point::max()) {}

    void notify_all() { timer_.cancel(); }

    asio::awaitable<void> wait() {
        (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

  private:
    asio::steady_timer timer_;
};

class Wakeup {
  public:
    using clock = asio::steady_timer::clock_type;

    explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, clock::time_point::max()) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    // Clears and returns the pending flag.
    bool take_pending() {
        bool p = pending_;
        pending_ = false;
        return p;
    }

    // Waits until notified (now or earlier, since the last wait) or until the deadline.
    // Returns true when notified.
    asio::awaitable<bool> wait_until(clock::time_point deadline) {
        if (take_pending()) co_return true;
        timer_.expires_at(deadline);
        (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        timer_.expires_at(clock::time_point::max());
        co_return take_pending();
    }

    asio::awaitable<void> wait() { (void)co_await wait_until(clock::time_point::max()); }

    // The underlying asio operation, for a parallel group with another readiness wait (for
    // example a descriptor's async_wait). Check take_pending() before starting it; it completes
    // with operation_aborted on notify().
    template <class Token>
    auto async_wait(Token&& token) {
        return timer_.async_wait(std::forward<Token>(token));
    }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace runtime
