/*
 * Checks the bus client against a real dbus-daemon, and a parser of process start times without
 * one. The suite's fixture spawns the daemon on a private socket and waits until it listens. A bus
 * test then makes its own io_context and calls connect, which drives the loop by hand just until
 * the connection is made or refused, so the test goes on in the same thread. The bus driver keeps
 * the loop busy after that, so a test with an open connection closes it before the final io.run().
 */
#include "proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "runtime/spawn.hpp"

extern char** environ;

namespace cellprobe {
namespace {

// A dbus-daemon of our own on a private socket, for the whole suite.
class PrivateBus : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("cellprobe-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string addr_arg = "--address=" + address_;
        // With --nofork the daemon stays in the process spawned here, so daemon_ is the pid to
        // signal and to reap later.
        const char* argv[] = {"dbus-daemon",    "--session",       "--nofork", "--nopidfile",
                              addr_arg.c_str(), "--print-address", nullptr};
        ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv),
                                 environ),
                  0);
        // The parent's copy of the write end has to go as well: if the daemon exited without
        // printing, fgets would otherwise see no end of file and wait forever.
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The daemon prints its address once it listens.
        FILE* f = ::fdopen(fds[0], "r");
        char line[512];
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
        std::fclose(f);
    }
    static void TearDownTestSuite() {
        // daemon_ is still -1 when the set-up stopped before the spawn, and kill with -1 would go
        // to every process the user may signal. The daemon is reaped before its directory is
        // removed.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    static inline std::filesystem::path dir_;
    static inline std::string address_;
    static inline pid_t daemon_ = -1;
};

// The address is taken by value because the coroutine may outlast its caller's string. out is a
// reference and must live until the assignment; connect ensures that by looping until out has
// changed.
asio::awaitable<void> connect_into(std::string address, Expected<std::shared_ptr<Bus>>& out) {
    out = co_await connect_bus_at(co_await asio::this_coro::executor, std::move(address));
}

Expected<std::shared_ptr<Bus>> connect(asio::io_context& io, std::string address) {
    // This text marks a result not yet written, and the loop below compares with it. The loop
    // takes one handler at a time, since io.run() would not return while the bus driver has work.
    Expected<std::shared_ptr<Bus>> out = Error{"not run"};
    runtime::spawn(io.get_executor(), connect_into(std::move(address), out));
    // Runs until the connection is made or has failed; the bus driver keeps running after.
    while (!out.ok() && out.error().text == "not run")
        io.run_one();
    return out;
}

TEST(ServiceClock, StartTimeFromProcStat) {
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> ticks;
    };
    // With the state letter as field 3, the first case has 5 in field 14 and 4242 in field 22, the
    // start time in clock ticks. The case ending in 12x also reaches field 22, but finds no whole
    // number there.
    const std::string tail = " 0 0 0 20 0 1 0 4242 12345 67 0 0\n";
    const Case cases[] = {
        {"1234 (cellkeeper) S 1 1234 1234 0 -1 4194560 100 0 0 0 5" + tail, 4242},
        // The name may hold spaces and parentheses: fields count from the last ')'.
        {"77 (a) b (c) R 1 77 77 0 -1 4194560 100 0 0 0 5" + tail, 4242},
        {"1234 (cellkeeper) S 1 1234", std::nullopt},
        {"no parenthesis at all", std::nullopt},
        {"1 (x) S 1 1 1 0 -1 4 1 0 0 0 5 0 0 0 20 0 1 0 12x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(start_ticks_from_stat(c.stat), c.ticks) << c.stat;
}

TEST_F(PrivateBus, ConnectFailuresCarryTheLibraryText) {
    asio::io_context io;
    auto missing = connect(io, "unix:path=" + (dir_ / "none").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "No such file or directory");
    auto garbage = connect(io, "this is no address");
    ASSERT_FALSE(garbage.ok());
    EXPECT_FALSE(garbage.error().text.empty());
}

TEST_F(PrivateBus, HelloCompletesAndCallsHaveATimeOut) {
    asio::io_context io;
    auto a = connect(io, address_);
    ASSERT_TRUE(a.ok()) << a.error().text;
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(a.value()->get(), &unique), 0);
    EXPECT_EQ(std::string(unique).rfind(":1.", 0), 0U);

    // A peer that never answers.
    sd_bus* silent = nullptr;
    // Asking for the unique name below waits for this handle's own Hello. After that nothing
    // processes the handle, so even Ping, which sd-bus answers by itself while processing, gets no
    // reply.
    ASSERT_GE(sd_bus_new(&silent), 0);
    ASSERT_GE(sd_bus_set_address(silent, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(silent, 1), 0);
    ASSERT_GE(sd_bus_start(silent), 0);
    const char* silent_name = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(silent, &silent_name), 0);

    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(a.value()->get(), &raw, silent_name, "/x",
                                             "org.freedesktop.DBus.Peer", "Ping"),
              0);
    Expected<MessagePtr> reply = Error{"not run"};
    // The lambda captures nothing, because a coroutine frame keeps its parameters but not the
    // captures of a temporary lambda. reply is written during io.run() below and must outlive it.
    runtime::spawn(io.get_executor(),
                   [](std::shared_ptr<Bus> bus, MessagePtr m,
                      Expected<MessagePtr>& out) -> asio::awaitable<void> {
                       out = co_await bus->call(std::move(m));
                   }(a.value(), MessagePtr(raw), reply));
    io.poll();
    // The call is in flight with the tool's time-out as its deadline, so that a peer that
    // never answers cannot keep the tool waiting.
    std::uint64_t deadline = 0;
    ASSERT_GE(sd_bus_get_timeout(a.value()->get(), &deadline), 0);
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    // sd-bus gives the deadline in absolute microseconds of the monotonic clock, so now is brought
    // to the same unit. It is read after the call began, hence the upper bound holds.
    const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    EXPECT_GT(deadline, now_usec);
    EXPECT_LE(deadline, now_usec + kCallTimeoutUsec);

    // Closing the connection fails what still waits, and the loop runs out of work.
    a.value()->close();
    io.run();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text, "connection closed");
    sd_bus_flush_close_unref(silent);
}

TEST_F(PrivateBus, GenericReaderKeepsExactTypes) {
    asio::io_context io;
    auto a = connect(io, address_);
    ASSERT_TRUE(a.ok()) << a.error().text;
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(a.value()->get(), &raw, "/x", "x.y", "Z"), 0);
    MessagePtr m(raw);
    ASSERT_GE(sd_bus_message_append(raw, "a{sv}", 7,                     //
                                    "i", "i", -4,                        //
                                    "u", "u", 4U,                        //
                                    "t", "t", UINT64_C(1) << 40,         //
                                    "cells", "au", 2, 3301U, 3302U,      //
                                    "panel", "(bsu)", 1, ":1.5", 1500U,  //
                                    "nested", "v", "s", "deep",          //
                                    "y", "y", 7),
              0);
    ASSERT_GE(sd_bus_message_append(raw, "s", "after"), 0);
    ASSERT_GE(sd_bus_message_seal(raw, 1, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(raw, 1), 0);

    // read_value takes one complete value and moves on: first the dictionary, then the string,
    // then an error at the end.
    auto v = read_value(raw);
    ASSERT_TRUE(v.ok()) << v.error().text;
    auto d = to_prop_map(v.value());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(dict_i32(*d, "i"), -4);
    EXPECT_EQ(dict_i32(*d, "u"), 0);  // a uint32 is not an int32
    EXPECT_EQ(dict_u64(*d, "t"), UINT64_C(1) << 40);
    EXPECT_EQ(dict_cells(*d, "cells"), (std::vector<std::uint32_t>{3301, 3302}));
    auto pp = to_panel_power(d->at("panel"));
    ASSERT_TRUE(pp.has_value());
    EXPECT_TRUE(pp->on);
    EXPECT_EQ(pp->holder, ":1.5");
    EXPECT_EQ(pp->expires_in_ms, 1500U);
    ASSERT_NE(d->at("nested").get_if<std::string>(), nullptr);
    EXPECT_EQ(*d->at("nested").get_if<std::string>(), "deep");
    ASSERT_NE(d->at("y").get_if<std::uint8_t>(), nullptr);

    auto after = read_value(raw);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after.value().get_if<std::string>(), "after");
    EXPECT_FALSE(read_value(raw).ok());  // nothing left

    a.value()->close();
    io.run();
}

}  // namespace
}  // namespace cellprobe
