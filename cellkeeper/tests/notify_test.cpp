/*
 * Exercises service-manager notifications and the watchdog built on them, over real Unix datagram
 * sockets bound inside temporary directories. A notification test binds its receiver first, sends
 * through ck::notify or ck::notify_socket, then drains the receiver to compare the exact
 * datagrams. The watchdog period is checked as a plain table, and its coroutine then runs on an
 * io_context. The environment variables and the current directory belong to the whole process, so
 * tests that change them must not overlap, and they clear or restore them at the end.
 */
#include "notify.hpp"

#include "ck_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/datagram_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "logging.hpp"
#include "runtime/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A bound datagram socket standing in for the service manager.
class ManagerSocket {
  public:
    explicit ManagerSocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroing the address supplies the terminating NUL, because the copy below takes the
        // path's bytes alone. sun_path holds 108 bytes on Linux and no length is checked here, so
        // callers must pass at most 107.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
        }
    }
    // Closing a bound Unix socket leaves its name in the file system, hence the unlink. A relative
    // path needs the same current directory here as at the bind.
    ~ManagerSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

    // Every datagram waiting now.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        std::array<char, 512> buf;
        for (;;) {
            // MSG_DONTWAIT turns an empty queue into an error, which ends the loop instead of
            // blocking. Datagram boundaries are kept, so one element is one send; anything past
            // 512 bytes would be cut off.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// A directory of its own for each test, removed afterwards.
struct TempDir : ck_test::TempDir {
    TempDir() : ck_test::TempDir("ck-notify") {}
    std::string path() const { return ck_test::TempDir::path().string(); }
};

}  // namespace

TEST(Notify, SendsOneDatagramWithLineFeed) {
    TempDir dir;
    // Declared after the directory, so it is destroyed first and unlinks its name while the
    // directory still exists.
    ManagerSocket manager(dir.path() + "/notify");
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    EXPECT_TRUE(ck::notify("READY=1").ok());
    // Draining between the two sends shows that the messages are neither merged nor repeated.
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1\n"});
    EXPECT_TRUE(ck::notify("STOPPING=1").ok());
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"STOPPING=1\n"});
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, UnsetSocketIsSuccessWithoutSending) {
    ::unsetenv("NOTIFY_SOCKET");
    const auto r = ck::notify("READY=1");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.text, "");
}

TEST(Notify, PathLengthLimit) {
    TempDir dir;
    // 107 bytes is the longest path that fits the address.
    std::string longest = dir.path() + "/";
    // Pads the name to exactly 107 bytes: a 30-byte prefix gets 77 more. The prefix must not be
    // longer than 107, or the unsigned subtraction wraps and the string constructor throws.
    longest += std::string(107 - longest.size(), 's');
    ASSERT_EQ(longest.size(), 107u);
    ManagerSocket manager(longest);
    EXPECT_TRUE(ck::notify_socket(longest, "READY=1").ok());
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1\n"});

    // One more byte is refused before any connection is tried, even though a socket with the
    // first 107 bytes of that name exists.
    const auto r = ck::notify_socket(longest + "x", "READY=1");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, std::errc::filename_too_long);
    EXPECT_EQ(r.text, "File name too long (os error 36)");
    // An empty queue proves that the long name was not silently cut to the 107 bytes that do
    // exist.
    EXPECT_TRUE(manager.drain().empty());
}

TEST(Notify, FailuresCarryTheOsErrorText) {
    TempDir dir;
    const auto r = ck::notify_socket(dir.path() + "/missing", "READY=1");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.text, "No such file or directory (os error 2)");
}

TEST(Notify, FullReceiverQueueIsAnErrorNotAWait) {
    TempDir dir;
    ManagerSocket manager(dir.path() + "/stalled");
    // Fill the receiver's queue to the brim from a socket of our own.
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, manager.path().data(), manager.path().size());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t queued = 0;
    // The queue's capacity is a system setting, so the messages are counted rather than assumed.
    while (::send(filler, "X=1\n", 4, MSG_DONTWAIT) == 4)
        ++queued;
    // Tells a full queue from any other send failure. It has to come before close, which may
    // overwrite errno.
    ASSERT_EQ(errno, EAGAIN);
    ::close(filler);

    // Run on a thread of its own so that a notification that waits shows as a failure here
    // instead of a hung test; draining the queue then lets it finish.
    auto sent = std::async(std::launch::async,
                           [&] { return ck::notify_socket(manager.path(), "WATCHDOG=1"); });
    // A non-fatal failure is needed here: returning early would block in the future's destructor
    // while the queue is still full.
    if (sent.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "notify_socket waited for room in the receiver's queue";
        (void)manager.drain();
    }
    const auto r = sent.get();
    EXPECT_EQ(r.error, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(r.text, "Resource temporarily unavailable (os error 11)");
    // Exactly the filler's messages remain, so the refused notification left nothing behind.
    EXPECT_EQ(manager.drain(), std::vector<std::string>(queued, "X=1\n"));

    // Room again: the next one goes through.
    EXPECT_TRUE(ck::notify_socket(manager.path(), "WATCHDOG=1").ok());
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"WATCHDOG=1\n"});
}

TEST(Notify, LeadingAtSignIsAPlainPath) {
    TempDir dir;
    const auto cwd = fs::current_path();
    // The name has to start with the at sign itself, so it must be relative, and that means moving
    // into the directory.
    fs::current_path(dir.path());
    {
        // The inner scope makes the destructor unlink the relative name before the old directory
        // is restored. The at sign is bound literally as a file name, so delivery shows that the
        // sender does not turn it into an abstract address.
        ManagerSocket manager("@manager");
        EXPECT_TRUE(ck::notify_socket("@manager", "READY=1").ok());
        EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1\n"});
    }
    fs::current_path(cwd);
}

TEST(Watchdog, Period) {
    const pid_t self = 4242;
    // The period is half the timeout in whole microseconds: 1500 gives 750, and 1 gives 0, which
    // still counts as enabled. The largest 64-bit value halves to the largest signed one, while
    // one more no longer parses. A zero timeout, a missing variable or another process's id gives
    // nullopt.
    const struct {
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> period;
    } cases[] = {
        {"30000000", "4242", 15s},
        {"1500", "4242", 750us},
        {"+20000000", "4242", 10s},
        {"1", "4242", 0us},
        {"20000000", "+4242", 10s},
        {"-1", "4242", std::nullopt},
        {"20s", "4242", std::nullopt},
        {"+", "4242", std::nullopt},
        {"", "4242", std::nullopt},
        {"0", "4242", std::nullopt},
        {"30000000", "4243", std::nullopt},
        {"30000000", "", std::nullopt},
        {"30000000", "4294967296", std::nullopt},
        {nullptr, "4242", std::nullopt},
        {"30000000", nullptr, std::nullopt},
        {"18446744073709551615", "4242", std::chrono::microseconds(9223372036854775807LL)},
        {"18446744073709551616", "4242", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ck::watchdog_period(c.usec, c.pid, self), c.period)
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
    }
}

namespace {

// Rewinds each time, so the result holds everything logged so far, including text returned by an
// earlier call.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// Logs at INFO to a temporary stream (standard output only) and returns it.
std::FILE* capture_log(ck::log::Guard& guard) {
    static TempDir dir;
    std::FILE* out = std::tmpfile();  // kept open: the destination outlives the test
    ck::log::Options o;
    o.colour = false;
    // A regular file is created below at the parent of this path, so the directory cannot be made,
    // whatever the user's rights.
    o.dir = fs::path(dir.path()) / "file" / "logs";  // unusable: no log file
    {
        std::FILE* f = std::fopen((dir.path() + "/file").c_str(), "w");
        std::fclose(f);
    }
    o.filter = "info";
    o.out = out;
    o.err = out;
    guard = ck::log::setup(o);
    return out;
}

// Receives three datagrams, then stops the io_context.
asio::awaitable<void> receive_three(asio::local::datagram_protocol::socket& socket,
                                    std::vector<std::string>& received, asio::io_context& ioc) {
    // The coroutine keeps references, so the socket, vector and io_context must outlive it. A
    // keep-alive is 11 bytes and fits easily.
    std::array<char, 64> buf;
    while (received.size() < 3) {
        const auto n = co_await socket.async_receive(asio::buffer(buf), asio::use_awaitable);
        received.emplace_back(buf.data(), n);
    }
    // Without this the endless watchdog would keep run_for busy until its limit.
    ioc.stop();
}

asio::awaitable<void> run_and_mark(bool& ended) {
    co_await ck::run_watchdog();
    ended = true;
}

}  // namespace

TEST(Watchdog, SendsKeepAlivesEveryPeriod) {
    TempDir dir;
    const std::string path = dir.path() + "/notify";
    ck::log::Guard guard;
    std::FILE* log = capture_log(guard);

    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1500", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);

    asio::io_context ioc;
    // Bound before the watchdog is spawned, so that its first keep-alive already has a receiver.
    asio::local::datagram_protocol::socket manager(ioc,
                                                   asio::local::datagram_protocol::endpoint(path));
    std::vector<std::string> received;
    runtime::spawn(ioc.get_executor(), ck::run_watchdog());
    runtime::spawn(ioc.get_executor(), receive_three(manager, received, ioc));
    ioc.run_for(10s);  // a bound for a broken build, not a timing check

    EXPECT_EQ(received, std::vector<std::string>(3, "WATCHDOG=1\n"));
    // 1500 µs halves to 750 µs, which the log shows as 0 in whole milliseconds although the timer
    // period is not zero.
    EXPECT_NE(read_all(log).find(" INFO cellkeeper: 看門狗已啟用 period_ms=0\n"), std::string::npos)
        << read_all(log);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

TEST(Watchdog, DisabledTaskEndsSilently) {
    ck::log::Guard guard;
    std::FILE* log = capture_log(guard);
    const std::string before = read_all(log);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);

    asio::io_context ioc;
    bool ended = false;
    // The watchdog process id is set to this process's id plus one, so no period results and the
    // coroutine returns without a start line.
    runtime::spawn(ioc.get_executor(), run_and_mark(ended));
    ioc.run();  // returns because the task has ended

    EXPECT_TRUE(ended);
    EXPECT_EQ(read_all(log).find("看門狗已啟用"), std::string::npos);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}
