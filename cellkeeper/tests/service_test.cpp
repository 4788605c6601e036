// The loop task and the UART transport on a real io_context, with the real engine, real
// channels and a real pseudo-terminal standing in for the board's serial line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bms/frame.hpp"
#include "channels.hpp"
#include "engine/engine.hpp"
#include "logging.hpp"
#include "runtime/spawn.hpp"
#include "service.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using bms::Command;

// Runs the io_context until pred() holds or a generous limit passes.
template <class Pred>
bool run_until(asio::io_context& io, Pred pred, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.run_one_for(10ms);
    }
    return true;
}

// The caller's side of one request: the reply, or "service stopped" once the slot is dropped.
struct Outcome {
    bool done = false;
    std::optional<ck::Reply> reply;
    std::string failure_text() const {
        return reply ? reply->error : std::string(ck::failure::kServiceStopped);
    }
};

asio::awaitable<void> await_reply(runtime::oneshot::Receiver<ck::Reply> answer,
                                  std::shared_ptr<Outcome> out) {
    out->reply = co_await answer.receive();
    out->done = true;
}

// The loop task with the test on the other side of every channel.
struct Loop {
    explicit Loop(std::size_t event_capacity = ck::kEventCapacity) {
        auto ex = io.get_executor();
        auto [ftx, frx] = runtime::make_channel<bms::Frame>(ex, ck::kFrameCapacity);
        auto [ttx, trx] = runtime::make_channel<ck::TransportEvent>(ex, ck::kTransportCapacity);
        auto [etx, erx] = runtime::make_channel<ck::ServiceEvent>(ex, event_capacity);
        auto [rtx, rrx] = runtime::make_channel<ck::Request>(ex, ck::kRequestCapacity);
        ck::StatePublisher pub(ex, ck::BoardState{});
        state = pub.subscribe();
        frames = std::move(frx);
        transport = std::move(ttx);
        events = std::move(erx);
        requests = std::move(rtx);
        runtime::spawn(
            ex, run(ck::run_loop(ck::Engine{}, ck::ServiceClock{}, std::move(rrx), std::move(trx),
                                 std::move(ftx), std::move(pub), std::move(etx)),
                    ended));
    }

    static asio::awaitable<void> run(asio::awaitable<void> loop, std::shared_ptr<bool> ended) {
        co_await std::move(loop);
        *ended = true;
    }

    std::shared_ptr<Outcome> ask(ck::RequestKind kind) {
        auto out = std::make_shared<Outcome>();
        auto [slot, answer] = runtime::oneshot::make_oneshot<ck::Reply>(io.get_executor());
        EXPECT_TRUE(requests.try_send(ck::Request{std::move(kind), std::move(slot)}));
        runtime::spawn(io.get_executor(), await_reply(std::move(answer), out));
        return out;
    }

    void tell(ck::TransportEvent ev) { EXPECT_TRUE(transport.try_send(std::move(ev))); }

    // Acts as the board: answers every frame on the wire, remembering the commands seen.
    void answer_frames() {
        for (;;) {
            auto got = frames.try_receive();
            auto* frame = std::get_if<bms::Frame>(&got);
            if (!frame) return;
            const std::uint8_t cmd = (*frame)[1];
            wire.push_back(cmd);
            bms::Response r = bms::Ack{cmd, true};
            if (cmd == bms::code(Command::ReqVersion)) r = bms::Version{1, 2};
            if (cmd == bms::code(Command::ReqPowerKeyState)) r = bms::PowerKeyState{false};
            if (cmd == bms::code(Command::ReqPowerStatus)) r = bms::PowerStatus{0};
            if (cmd == bms::code(Command::ReqTelemetry)) {
                bms::Telemetry t;
                t.voltage_mv = 24000;
                t.cells_mv = {4000, 4000, 4000, 4000, 4000, 4000};
                r = t;
            }
            tell(ck::tev::Response{r});
        }
    }

    asio::io_context io{1};
    runtime::Receiver<bms::Frame> frames;
    ck::TransportTx transport;
    ck::EventRx events;
    ck::RequestTx requests;
    ck::StateSubscriber state;
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    std::vector<std::uint8_t> wire;
};

TEST(LoopTest, AnswersReachTheirRequestersThroughPendingSlots) {
    Loop loop;
    loop.tell(ck::tev::Connected{});
    // The request comes once the link-up is under way, so it queues behind the link-up work.
    ASSERT_TRUE(run_until(loop.io, [&] { return loop.frames.size() > 0; }));
    auto key_on = loop.ask(ck::req::BoardCommand{1, ":1.2", ck::BusId::private_bus, {}});
    ASSERT_TRUE(run_until(loop.io, [&] {
        loop.answer_frames();
        return key_on->done;
    }));
    ASSERT_TRUE(key_on->reply.has_value());
    EXPECT_EQ(*key_on->reply, ck::Reply::success(0));
    // Frames went out in the engine's order, one transaction at a time.
    ASSERT_GE(loop.wire.size(), 3u);
    EXPECT_EQ(loop.wire[0], bms::code(Command::Panel10aOff));
    EXPECT_EQ(loop.wire[1], bms::code(Command::ReqVersion));
    EXPECT_NE(std::find(loop.wire.begin(), loop.wire.end(), bms::code(Command::SetPowerKey)),
              loop.wire.end());
    // The published state followed the link-up and the answers.
    EXPECT_EQ(loop.state.current().fw_version, (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_FALSE(*loop.ended);
}

TEST(LoopTest, ReleaseByClientIsAnsweredAtOnceEvenWithoutLink) {
    Loop loop;
    // With the link down nothing reaches the board, yet the release is answered success.
    auto released = loop.ask(ck::req::ReleaseByClient{":1.42"});
    ASSERT_TRUE(run_until(loop.io, [&] { return released->done; }));
    ASSERT_TRUE(released->reply.has_value());
    EXPECT_EQ(*released->reply, ck::Reply::success(0));
    std::variant<bms::Frame, runtime::Empty, runtime::Closed> none = loop.frames.try_receive();
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(none));
}

// Keeps both input channels of the loop full until *stop.
asio::awaitable<void> flood(ck::RequestTx requests, ck::TransportTx transport,
                            std::shared_ptr<bool> stop) {
    auto ex = co_await asio::this_coro::executor;
    while (!*stop) {
        while (requests.try_send(ck::Request{ck::req::LegacyCall{}, {}})) {
        }
        while (transport.try_send(ck::tev::DecodeError{bms::decode_error::Incomplete{}})) {
        }
        co_await asio::post(ex, asio::use_awaitable);
    }
}

TEST(LoopTest, AStreamOfInputsDoesNotPostponeADueTimerStep) {
    Loop loop;
    loop.tell(ck::tev::Connected{});
    ASSERT_TRUE(run_until(loop.io, [&] {
        loop.answer_frames();
        return loop.state.peek().fw_version.has_value();
    }));
    auto acquired = loop.ask(ck::req::Acquire{":1.9", 200, ck::BusId::private_bus});
    ASSERT_TRUE(run_until(loop.io, [&] {
        loop.answer_frames();
        return acquired->done;
    }));
    const auto granted = std::chrono::steady_clock::now();

    auto stop = std::make_shared<bool>(false);
    runtime::spawn(loop.io.get_executor(), flood(loop.requests, loop.transport, stop));
    bool expired = false;
    const bool seen = run_until(
        loop.io,
        [&] {
            loop.answer_frames();
            for (;;) {
                auto got = loop.events.try_receive();
                auto* ev = std::get_if<ck::ServiceEvent>(&got);
                if (!ev) break;
                if (std::holds_alternative<ck::sev::LeaseExpired>(*ev)) expired = true;
            }
            return expired;
        },
        5s);
    const auto late = std::chrono::steady_clock::now() - granted;
    *stop = true;
    ASSERT_TRUE(seen) << "the lease never expired under the flood";
    // Due after 200 ms; a generous bound for a loaded machine, far below starvation.
    EXPECT_LT(late, 2s);
    // The published remaining time moved while the flood ran.
    EXPECT_EQ(loop.state.peek().expires_in_ms, 0u);
    EXPECT_FALSE(loop.state.peek().holder);
    // The flood did reach the loop meanwhile.
    EXPECT_GT(loop.state.peek().legacy_calls, 100u);
}

// The loop ends when either input channel closes; every peer then sees it gone.
class LoopEndTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoopEndTest, EndsWhenAnInputChannelClosesAndDropsPendingSlots) {
    const bool close_transport = GetParam();
    Loop loop;
    // Queued while the link is down: it waits for a link that never comes.
    auto waiting = loop.ask(ck::req::BoardCommand{0, ":1.2", ck::BusId::private_bus, {}});
    loop.io.run_for(200ms);  // past the first steps
    ASSERT_FALSE(waiting->done);

    if (close_transport) {
        loop.transport.reset();
    } else {
        loop.requests.reset();
    }
    ASSERT_TRUE(run_until(loop.io, [&] { return *loop.ended && waiting->done; }));
    EXPECT_FALSE(waiting->reply.has_value());
    EXPECT_EQ(waiting->failure_text(), "service stopped");
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(loop.frames.try_receive()));
    EXPECT_FALSE(loop.state.writer_alive());
    if (close_transport) {
        EXPECT_TRUE(loop.requests.is_closed());
    } else {
        EXPECT_TRUE(loop.transport.is_closed());
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, LoopEndTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? std::string("transport") : std::string("request");
                         });

std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    return text;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Log lines need the process-wide logging set-up, so they are checked in one test.
TEST(LoopLogTest, EveryEventIsLoggedEvenWhenDroppedAndAClosedFrameChannelIsReported) {
    auto dir =
        std::filesystem::temp_directory_path() / ("ck-service-test-" + std::to_string(::getpid()));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::string text;
    {
        ck::log::Options opts;
        opts.colour = false;
        opts.dir = dir;
        opts.filter = "info";
        opts.out = out;
        auto guard = ck::log::setup(opts);

        Loop loop(1);  // room for one event only, and nobody takes it
        loop.frames.reset();
        // Each link change is a health change: no_device -> stale -> no_device -> stale.
        loop.tell(ck::tev::Connected{});
        loop.tell(ck::tev::Disconnected{});
        loop.tell(ck::tev::Connected{});
        auto released = loop.ask(ck::req::ReleaseByClient{":1.7"});
        ASSERT_TRUE(run_until(loop.io, [&] { return released->done; }));
        ASSERT_TRUE(run_until(loop.io, [&] {
            ck::log::flush();
            return count(read_all(out), "健康度變化") >= 3 &&
                   count(read_all(out), "UART 通道已關閉") >= 1;
        }));
        EXPECT_FALSE(*loop.ended);
        EXPECT_EQ(loop.events.size(), 1u);
        auto first = loop.events.try_receive();
        ASSERT_TRUE(std::holds_alternative<ck::ServiceEvent>(first));
        auto* health = std::get_if<ck::sev::HealthChanged>(&std::get<ck::ServiceEvent>(first));
        ASSERT_NE(health, nullptr);
        EXPECT_EQ(health->to, ck::Health::stale);
        ck::log::flush();
        text = read_all(out);
    }
    // `out` stays open: the installed outputs outlive the guard.
    std::filesystem::remove_all(dir);

    EXPECT_EQ(count(text, " INFO cellkeeper::service: 健康度變化 from=no_device to=stale"), 2u)
        << text;
    EXPECT_EQ(count(text, " INFO cellkeeper::service: 健康度變化 from=stale to=no_device"), 1u)
        << text;
    EXPECT_GE(count(text, " WARN cellkeeper::service: UART 通道已關閉"), 1u) << text;
}

// A pseudo-terminal: the test holds the board's end, the transport opens the other.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        path = ::ptsname(master);
    }
    ~Pty() { close_master(); }
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void write_bytes(const std::vector<std::uint8_t>& b) const {
        ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    int master = -1;
    std::string path;
};

TEST(SerialOpenTest, OpensAPtyExclusivelyAndRefusesWhatItCannotUse) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    auto first = ck::open_serial(pty.path, 115200);
    ASSERT_TRUE(std::holds_alternative<int>(first)) << std::get<ck::OpenFailure>(first).error;
    const int fd = std::get<int>(first);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // A second user is refused: by exclusive mode, or (for root, which it does not stop) by
    // the lock.
    auto second = ck::open_serial(pty.path, 115200);
    ASSERT_TRUE(std::holds_alternative<ck::OpenFailure>(second));
    const std::string& why = std::get<ck::OpenFailure>(second).error;
    EXPECT_TRUE(why == "Unable to acquire exclusive lock on serial port" ||
                why == "Device or resource busy (os error 16)")
        << why;
    ::close(fd);

    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{"/nonexistent/tty", "No such file or directory (os error 2)"},
                          Case{"", "No such file or directory (os error 2)"},
                          Case{"/dev/null", "Inappropriate ioctl for device (os error 25)"}}) {
        auto r = ck::open_serial(c.path, 115200);
        ASSERT_TRUE(std::holds_alternative<ck::OpenFailure>(r)) << c.path;
        EXPECT_EQ(std::get<ck::OpenFailure>(r).error, c.error) << c.path;
    }
}

// The transport task on a pty, with the test as the loop and as the board.
struct Transport {
    Transport() {
        auto ex = io.get_executor();
        auto [ftx, frx] = runtime::make_channel<bms::Frame>(ex, ck::kFrameCapacity);
        auto [ttx, trx] = runtime::make_channel<ck::TransportEvent>(ex, ck::kTransportCapacity);
        frames = std::move(ftx);
        events = std::move(trx);
        runtime::spawn(
            ex, run(ck::run_transport(pty.path, 115200, std::move(frx), std::move(ttx)), ended));
    }
    static asio::awaitable<void> run(asio::awaitable<void> t, std::shared_ptr<bool> ended) {
        co_await std::move(t);
        *ended = true;
    }
    // The next event, waiting for it.
    std::optional<ck::TransportEvent> next() {
        std::optional<ck::TransportEvent> got;
        run_until(io, [&] {
            auto r = events.try_receive();
            if (auto* ev = std::get_if<ck::TransportEvent>(&r)) got = std::move(*ev);
            return got.has_value();
        });
        return got;
    }

    Pty pty;
    asio::io_context io{1};
    ck::FrameTx frames;
    ck::TransportRx events;
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

template <class T>
bool is(const std::optional<ck::TransportEvent>& ev) {
    return ev && std::holds_alternative<T>(*ev);
}

TEST(TransportTest, WritesFramesForwardsDecodedResultsInOrderAndReportsLinkLoss) {
    Transport t;
    ASSERT_TRUE(is<ck::tev::Connected>(t.next()));

    // A frame from the channel reaches the wire whole.
    ASSERT_TRUE(t.frames.try_send(bms::encode(Command::ReqTelemetry)));
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(run_until(t.io, [&] {
        std::uint8_t b[16];
        ssize_t n = ::read(t.pty.master, b, sizeof b);
        if (n > 0) wire.insert(wire.end(), b, b + n);
        return wire.size() >= 5;
    }));
    EXPECT_EQ(wire, (std::vector<std::uint8_t>{0xA0, 0x02, 0x05, 0x00, 0xA7}));

    // Noise with no header byte, then three acknowledgements and a corrupt frame in one write.
    const bms::Frame a = {0xA0, 0x11, 0x05, 0x01, 0xB7};
    const bms::Frame b = {0xA0, 0x12, 0x05, 0x01, 0xB8};
    const bms::Frame c = {0xA0, 0xF1, 0x05, 0x01, 0x97};
    std::vector<std::uint8_t> burst = {0x01, 0x02, 0x03};
    for (const auto& f : {a, b, c})
        burst.insert(burst.end(), f.begin(), f.end());
    burst.insert(burst.end(), {0xA0, 0x11, 0x05, 0x01, 0x00});
    t.pty.write_bytes(burst);

    for (std::uint8_t cmd : {0x11, 0x12, 0xF1}) {
        auto ev = t.next();
        ASSERT_TRUE(is<ck::tev::Response>(ev));
        auto* ack = std::get_if<bms::Ack>(&std::get<ck::tev::Response>(*ev).record);
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->command, cmd);
        EXPECT_TRUE(ack->accepted);
    }
    ASSERT_TRUE(is<ck::tev::DecodeError>(t.next()));

    // The board's end goes away: the session ends, and the vanished device is not reopened.
    t.pty.close_master();
    ASSERT_TRUE(is<ck::tev::Disconnected>(t.next()));
    t.io.run_for(800ms);
    auto r = t.events.try_receive();
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(r));
}

TEST(TransportTest, EndsWhenTheLoopIsGone) {
    Transport t;
    ASSERT_TRUE(is<ck::tev::Connected>(t.next()));
    t.events.reset();
    t.pty.write_bytes({0xA0, 0x11, 0x05, 0x01, 0xB7});
    ASSERT_TRUE(run_until(t.io, [&] { return *t.ended; }));
    // The device was closed with its lock: it can be opened again.
    auto again = ck::open_serial(t.pty.path, 9600);
    ASSERT_TRUE(std::holds_alternative<int>(again)) << std::get<ck::OpenFailure>(again).error;
    ::close(std::get<int>(again));
}

}  // namespace
