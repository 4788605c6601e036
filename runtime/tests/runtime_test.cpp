#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wakeup.hpp"
#include "runtime/watch.hpp"

namespace {

// Runs every handler that is ready, without waiting for timers that have not expired.
void settle(asio::io_context& ioc) {
    ioc.restart();
    ioc.poll();
}

class Runtime : public ::testing::Test {
  protected:
    // Starts a task from a coroutine lambda, keeping the lambda (and its captures) alive for
    // the task's whole life; its exceptions fail the test by leaving poll().
    template <class F>
    void start(F f) {
        auto holder = std::make_shared<F>(std::move(f));
        runtime::spawn(ioc.get_executor(), [](std::shared_ptr<F> h) -> asio::awaitable<void> {
            co_await (*h)();
        }(holder));
    }
    asio::any_io_executor ex() { return ioc.get_executor(); }

    asio::io_context ioc;
};

template <class T>
bool holds_value(const std::variant<T, runtime::Empty, runtime::Closed>& v, const T& expected) {
    return std::holds_alternative<T>(v) && std::get<T>(v) == expected;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel

TEST_F(Runtime, SendWaitsForRoom) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 2);
    std::vector<bool> results;
    start([&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i)
            results.push_back(co_await tx.send(i));
    });
    settle(ioc);
    EXPECT_EQ(results.size(), 2u);  // the third send waits for room
    EXPECT_EQ(rx.size(), 2u);

    EXPECT_TRUE(holds_value(rx.try_receive(), 1));
    settle(ioc);
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(holds_value(rx.try_receive(), 2));
    EXPECT_TRUE(holds_value(rx.try_receive(), 3));
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rx.try_receive()));  // tx still alive
}

TEST_F(Runtime, TrySendDropsWhenFullOrClosed) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_TRUE(holds_value(rx.try_receive(), 1));
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rx.try_receive()));  // 2 was dropped
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
}

TEST_F(Runtime, ReceiverLearnsTheEndOnlyAfterDrainingTheBuffer) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    std::vector<std::optional<int>> got;
    start([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await rx.receive();
            got.push_back(v);
            if (!v) break;
        }
    });
    settle(ioc);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2}));  // waiting for more

    tx.reset();  // one sender left: still open
    settle(ioc);
    EXPECT_EQ(got.size(), 2u);

    ASSERT_TRUE(tx2.try_send(3));
    tx2.reset();  // the last sender: the receiver sees 3, then the end
    settle(ioc);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
}

TEST_F(Runtime, TryReceiveReportsClosedAfterTheBuffer) {
    auto [tx, rx] = runtime::make_channel<std::string>(ex(), 4);
    ASSERT_TRUE(tx.try_send("a"));
    tx = {};  // dropping the only sender by assignment
    EXPECT_TRUE(holds_value(rx.try_receive(), std::string("a")));
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(rx.try_receive()));
}

TEST_F(Runtime, DroppingTheReceiverWakesABlockedSender) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 1);
    std::vector<bool> results;
    start([&, tx = tx]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.send(1));
        results.push_back(co_await tx.send(2));  // blocks: no room
    });
    settle(ioc);
    ASSERT_EQ(results, std::vector<bool>{true});
    rx.reset();
    settle(ioc);
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST_F(Runtime, ManyBlockedSendersAllGetThrough) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 1);
    int sent = 0;
    for (int i = 0; i < 5; ++i) {
        start([&, i, tx = tx]() mutable -> asio::awaitable<void> {
            if (co_await tx.send(i)) ++sent;
        });
    }
    tx.reset();
    std::vector<int> got;
    start([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive())
            got.push_back(*v);
    });
    settle(ioc);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(got.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Wakeup

// Producers that wait for room take turns: each element that leaves wakes only the first in
// line, who leaves the line; a producer that has to wait again goes to the back.
TEST_F(Runtime, ProducersWaitingForRoomTakeTurns) {
    auto [tx, rx] = runtime::make_channel<int>(ex(), 1);
    runtime::Wakeup a(ex()), b(ex());
    ASSERT_TRUE(tx.try_send(0));
    EXPECT_FALSE(tx.has_room());
    tx.wait_turn(a);
    tx.wait_turn(b);
    tx.wait_turn(a);  // already in line: keeps its place
    EXPECT_FALSE(a.take_pending());

    (void)rx.try_receive();
    EXPECT_TRUE(a.take_pending());
    EXPECT_FALSE(b.take_pending());
    ASSERT_TRUE(tx.try_send(1));  // a's turn
    tx.wait_turn(a);              // a again: behind b

    (void)rx.try_receive();
    EXPECT_TRUE(b.take_pending());
    EXPECT_FALSE(a.take_pending());
    ASSERT_TRUE(tx.try_send(2));

    // With room, a turn is there at once; a producer that leaves is never woken.
    tx.leave_line(a);
    (void)rx.try_receive();
    EXPECT_FALSE(a.take_pending());
    tx.wait_turn(b);
    EXPECT_TRUE(b.take_pending());

    // The receiver going wakes everyone in line (a send now fails at once).
    ASSERT_TRUE(tx.try_send(3));
    tx.wait_turn(a);
    tx.wait_turn(b);
    rx.reset();
    EXPECT_TRUE(a.take_pending());
    EXPECT_TRUE(b.take_pending());
    EXPECT_TRUE(tx.has_room());
}

TEST_F(Runtime, WakeupAttachedToTwoChannels) {
    auto [atx, arx] = runtime::make_channel<int>(ex(), 4);
    auto [btx, brx] = runtime::make_channel<int>(ex(), 4);
    runtime::Wakeup wakeup(ex());
    arx.attach(wakeup);
    brx.attach(wakeup);

    // A send before anyone waits is kept for the next wait.
    ASSERT_TRUE(atx.try_send(1));
    std::vector<std::string> seen;
    bool done = false;
    start([&]() -> asio::awaitable<void> {
        while (!done) {
            co_await wakeup.wait();
            for (;;) {
                auto a = arx.try_receive();
                if (std::holds_alternative<int>(a)) {
                    seen.push_back("a" + std::to_string(std::get<int>(a)));
                    continue;
                }
                auto b = brx.try_receive();
                if (std::holds_alternative<int>(b)) {
                    seen.push_back("b" + std::to_string(std::get<int>(b)));
                    continue;
                }
                if (std::holds_alternative<runtime::Closed>(b)) {
                    seen.push_back("b closed");
                    done = true;
                }
                break;
            }
        }
    });
    settle(ioc);
    EXPECT_EQ(seen, std::vector<std::string>{"a1"});

    ASSERT_TRUE(btx.try_send(2));
    settle(ioc);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));

    btx.reset();  // the last sender going also wakes the waiter
    settle(ioc);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2", "b closed"}));
    EXPECT_TRUE(done);
}

TEST_F(Runtime, WakeupDeadline) {
    runtime::Wakeup wakeup(ex());
    std::vector<bool> results;
    start([&]() -> asio::awaitable<void> {
        // A deadline already passed: not notified.
        results.push_back(co_await wakeup.wait_until(runtime::Wakeup::clock::now()));
        wakeup.notify();
        results.push_back(co_await wakeup.wait_until(runtime::Wakeup::clock::now()));
        results.push_back(co_await wakeup.wait_until(runtime::Wakeup::clock::time_point::max()));
    });
    settle(ioc);
    ASSERT_EQ(results, (std::vector<bool>{false, true}));
    wakeup.notify();
    settle(ioc);
    EXPECT_EQ(results, (std::vector<bool>{false, true, true}));
}

// ---------------------------------------------------------------------------------------------
// One-shot reply slot

TEST_F(Runtime, OneshotDeliversOrReadsAsGone) {
    auto [slot, answer] = runtime::oneshot::make_oneshot<int>(ex());
    auto [dropped_slot, dropped_answer] = runtime::oneshot::make_oneshot<int>(ex());
    std::vector<std::optional<int>> got;
    start([&, answer = answer]() mutable -> asio::awaitable<void> {
        got.push_back(co_await answer.receive());
    });
    start([&, dropped_answer = dropped_answer]() mutable -> asio::awaitable<void> {
        got.push_back(co_await dropped_answer.receive());
    });
    settle(ioc);
    EXPECT_TRUE(got.empty());

    {
        auto gone = std::move(dropped_slot);  // dropped without an answer
    }
    settle(ioc);
    EXPECT_EQ(got, std::vector<std::optional<int>>{std::nullopt});

    slot.send(7);
    slot.send(8);  // ignored
    settle(ioc);
    EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 7}));
}

TEST_F(Runtime, ReplySlotInAChannelReadsAsGoneWhenTheReceiverGoes) {
    // A request carrying a reply slot, left in the buffer of a receiver that is dropped.
    auto [tx, rx] = runtime::make_channel<runtime::oneshot::Sender<int>>(ex(), 4);
    auto [slot, answer] = runtime::oneshot::make_oneshot<int>(ex());
    ASSERT_TRUE(tx.try_send(std::move(slot)));
    std::vector<std::optional<int>> got;
    start([&, answer = answer]() mutable -> asio::awaitable<void> {
        got.push_back(co_await answer.receive());
    });
    settle(ioc);
    EXPECT_TRUE(got.empty());
    rx.reset();
    settle(ioc);
    EXPECT_EQ(got, std::vector<std::optional<int>>{std::nullopt});
}

// ---------------------------------------------------------------------------------------------
// Latest-value publication

TEST_F(Runtime, PublicationCoalescesAndReportsTheWriterGone) {
    auto pub = std::make_unique<runtime::Publisher<int>>(ex(), 0);
    auto sub = pub->subscribe();
    std::vector<int> wakes;
    bool ended = false;
    start([&, sub = sub]() mutable -> asio::awaitable<void> {
        while (co_await sub.changed()) {
            sub.mark_seen();
            wakes.push_back(sub.current());
        }
        ended = true;
    });
    settle(ioc);
    EXPECT_TRUE(wakes.empty());

    pub->publish(1);
    pub->publish(2);
    pub->publish(3);
    settle(ioc);
    EXPECT_EQ(wakes, std::vector<int>{3});  // one wake-up, the latest value

    // A value published just before the writer goes is still seen, then the end.
    pub->publish(4);
    pub.reset();
    settle(ioc);
    EXPECT_EQ(wakes, (std::vector<int>{3, 4}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(sub.current(), 4);  // readers keep the last value
    EXPECT_FALSE(sub.writer_alive());
}

TEST_F(Runtime, SubscriberStartsAtTheCurrentVersion) {
    runtime::Publisher<int> pub(ex(), 0);
    pub.publish(5);
    auto sub = pub.subscribe();
    EXPECT_FALSE(sub.has_changed());
    EXPECT_EQ(sub.current(), 5);
    pub.publish(6);
    EXPECT_TRUE(sub.has_changed());
}

// ---------------------------------------------------------------------------------------------
// spawn

TEST_F(Runtime, SpawnRethrowsOutOfRun) {
    runtime::spawn(ex(), []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    EXPECT_THROW(ioc.run(), std::runtime_error);
}

TEST_F(Runtime, SpawnHandsTheExceptionToOnError) {
    std::string reported;
    runtime::spawn(
        ex(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::runtime_error& err) {
                reported = err.what();
            }
        });
    EXPECT_NO_THROW(ioc.run());
    EXPECT_EQ(reported, "boom");
}
