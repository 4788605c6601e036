/*
 * Runs a serial link as one coroutine task that reopens the device with a growing delay and turns
 * bytes into events. run_transport opens the port, announces the connection, hands the descriptor
 * to run_session and closes it when that returns. Within a session, take_frame moves frames from
 * the channel to the device and take_input moves device bytes through the decoder to the event
 * channel. Both report an Outcome, which decides whether the loop goes round again, sleeps or
 * ends. The frame channel, wake-up and random generator outlive a session; the decoder and read
 * buffer do not.
 */
#include "transport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bms/decoder.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "termios2.hpp"

namespace ck {

namespace {

using namespace std::chrono_literals;
using ck::log::Level;

constexpr std::string_view kTarget = "cellkeeper::transport";
// Upper bound of one read, not of a frame. Longer input is picked up on later passes, because a
// read that returned data makes run_session loop without sleeping.
constexpr std::size_t kReadSize = 256;
constexpr std::chrono::milliseconds kFirstDelay = 500ms;
constexpr std::chrono::milliseconds kMaxDelay = 30s;

// Delivers the error code as a value in a tuple. Plain use_awaitable would throw on error, and the
// callers here branch on the code instead.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Closes the descriptor unless released.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Leaves -1 behind, which the destructor skips, so the descriptor has a single owner after the
    // hand-over.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

OpenFailure os_failure(int err) {
    return OpenFailure{os_error_text(err)};
}

// What one look at a source found.
enum class Outcome { Idle, Handled, End };

// Writes the whole frame; nullopt on success, else the error text. Waits for room without
// blocking the thread; nothing is read meanwhile.
asio::awaitable<std::optional<std::string>> write_frame(asio::posix::stream_descriptor& dev,
                                                        const bms::Frame& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        // The device may accept part of a frame. If 5 of 12 bytes go out, done becomes 5 and the
        // next call offers the remaining 7 from that offset.
        ssize_t n = ::write(dev.native_handle(), frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) co_return std::string("failed to write whole buffer");
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error_text(err);
        auto [ec] = co_await dev.async_wait(asio::posix::descriptor_base::wait_write, kTuple);
        if (ec) co_return describe_os_error(ec);
    }
    co_return std::nullopt;
}

// One frame from the channel, if one is there.
asio::awaitable<Outcome> take_frame(asio::posix::stream_descriptor& dev, FrameRx& frames,
                                    bool& frames_open) {
    if (!frames_open) co_return Outcome::Idle;
    auto got = frames.try_receive();
    if (std::holds_alternative<runtime::Closed>(got)) {
        // A closed channel does not end the session. The flag stops further polling of it and lets
        // reception go on alone.
        frames_open = false;
        co_return Outcome::Idle;
    }
    if (std::holds_alternative<runtime::Empty>(got)) co_return Outcome::Idle;
    const bms::Frame& frame = std::get<bms::Frame>(got);
    if (auto err = co_await write_frame(dev, frame)) {
        CK_LOG(Level::Warn, kTarget, "UART 寫入失敗", ck::log::kv("error", *err));
        co_return Outcome::End;
    }
    CK_LOG(Level::Debug, kTarget, "已送出", ck::log::bytes("frame", frame));
    co_return Outcome::Handled;
}

// One read of what the device has, decoded and forwarded in order.
asio::awaitable<Outcome> take_input(asio::posix::stream_descriptor& dev, bms::Decoder& decoder,
                                    std::array<std::uint8_t, kReadSize>& buf,
                                    std::vector<bms::Decoded>& results, TransportTx& events) {
    ssize_t n = ::read(dev.native_handle(), buf.data(), buf.size());
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) co_return Outcome::Idle;
        // Handled here makes the loop try again at once rather than wait for readiness.
        if (err == EINTR || err == ETIMEDOUT) co_return Outcome::Handled;
        CK_LOG(Level::Warn, kTarget, "UART 讀取失敗", ck::log::kv("error", os_error_text(err)));
        co_return Outcome::End;
    }
    // End of file on a descriptor that reports EAGAIN when merely empty, so zero bytes is treated
    // as a lost device.
    if (n == 0) co_return Outcome::End;

    std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
    CK_LOG(Level::Trace, kTarget, "收到", ck::log::bytes("bytes", data));
    results.clear();
    decoder.push(data, results);
    for (auto& result : results) {
        TransportEvent ev;
        if (auto* record = std::get_if<bms::Response>(&result)) {
            ev = tev::Response{*record};
        } else {
            const auto& error = std::get<bms::DecodeError>(result);
            CK_LOG(Level::Debug, kTarget, "丟棄壞掉的封包",
                   ck::log::kv("err", bms::to_string(error)));
            ev = tev::DecodeError{error};
        }
        // A refused event ends the session. run_transport then makes its own check when it sends
        // the Disconnected event.
        if (!co_await events.send(std::move(ev))) co_return Outcome::End;
    }
    co_return Outcome::Handled;
}

// One session on an open device; returns when it ends.
asio::awaitable<void> run_session(asio::posix::stream_descriptor& dev, FrameRx& frames,
                                  runtime::Wakeup& wake, TransportTx& events,
                                  std::minstd_rand& rng) {
    // Created per session, so half a frame received before a disconnect cannot be joined to bytes
    // that arrive after the reconnect.
    bms::Decoder decoder;
    std::array<std::uint8_t, kReadSize> buf{};
    std::vector<bms::Decoded> results;
    bool frames_open = true;

    for (;;) {
        // Whatever the wake-up reported is looked at below.
        wake.take_pending();
        // A coin toss on each pass picks the source looked at first. With a fixed order, a source
        // that always had something would keep the other from being served.
        const bool frame_first = (rng() & 1u) != 0;
        Outcome outcome = Outcome::Idle;
        for (int i = 0; i < 2 && outcome == Outcome::Idle; ++i) {
            // With frame_first false, i = 0 gives true == false and reads the device, then i = 1
            // gives false == false and polls the channel. The second look happens only if the
            // first was Idle.
            if ((i == 0) == frame_first) {
                outcome = co_await take_frame(dev, frames, frames_open);
            } else {
                outcome = co_await take_input(dev, decoder, buf, results, events);
            }
        }
        if (outcome == Outcome::End) co_return;
        if (outcome == Outcome::Handled) continue;

        // Neither source has anything: wait until one may have. Neither wait consumes.
        std::error_code read_ec;
        // A wake-up that came in while the sources were being examined skips the wait, and the
        // loop looks again. Sleeping here would leave a frame that had just been queued unsent
        // until something else happened.
        if (frames_open && !wake.take_pending()) {
            auto [order, ec_read, ec_wake] =
                co_await asio::experimental::make_parallel_group(
                    dev.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::experimental::deferred),
                    wake.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)ec_wake;
            // order[0] is the index of the wait that finished first. When the wake-up wins, the
            // read wait is cancelled and its error says nothing about the device.
            if (order[0] == 0) read_ec = ec_read;
        } else if (!frames_open) {
            auto [ec] = co_await dev.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
            read_ec = ec;
        }
        if (read_ec && read_ec != asio::error::operation_aborted) {
            CK_LOG(Level::Warn, kTarget, "UART 讀取失敗",
                   ck::log::kv("error", describe_os_error(read_ec)));
            co_return;
        }
    }
}

}  // namespace

std::string os_error_text(int err) {
    return describe_os_error(err);
}

OpenResult open_serial(const std::string& path, std::uint32_t baud) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_failure(errno);
    // From here each early return closes the descriptor. The error number is read before the
    // guard's close can change it.
    FdGuard guard(fd);

    // Exclusive mode makes later opens of the terminal fail for unprivileged processes, while the
    // flock below stops programs that also take the lock. Neither covers the other's case.
    if (::ioctl(fd, TIOCEXCL) != 0) return os_failure(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return OpenFailure{"Unable to acquire exclusive lock on serial port"};
    }

    struct termios want {};
    if (::tcgetattr(fd, &want) != 0) return os_failure(errno);
    want.c_cflag |= CLOCAL | CREAD;
    ::cfmakeraw(&want);
    if (::tcsetattr(fd, TCSANOW, &want) != 0) return os_failure(errno);
    struct termios got {};
    // tcsetattr reports success even if only some of the changes were applied, hence the
    // read-back. The comparison comes before apply_line_settings, which changes the line flags in
    // its turn.
    if (::tcgetattr(fd, &got) != 0) return os_failure(errno);
    if (got.c_iflag != want.c_iflag || got.c_oflag != want.c_oflag || got.c_lflag != want.c_lflag ||
        got.c_cflag != want.c_cflag) {
        return OpenFailure{"Settings did not apply correctly"};
    }

    if (int err = apply_line_settings(fd, baud); err != 0) return os_failure(err);

    // Non-blocking mode is a precondition of the session: a blocking read in take_input would
    // stall the thread and everything else running on it.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_failure(errno);
    return guard.release();
}

asio::awaitable<void> run_transport(std::string path, std::uint32_t baud, FrameRx frames_in,
                                    TransportTx events) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Wakeup wake(ex);
    // Declared after the wake-up so that it detaches before the wake-up goes.
    FrameRx frames = std::move(frames_in);
    frames.attach(wake);
    asio::steady_timer timer(ex);
    std::minstd_rand rng(std::random_device{}());
    std::chrono::milliseconds delay = kFirstDelay;

    for (;;) {
        OpenResult opened = open_serial(path, baud);
        if (int* fd = std::get_if<int>(&opened); fd && ::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(*fd);
            opened = OpenFailure{
                fmt::format("串列埠已被其他行程佔用（flock 失敗：{}）", os_error_text(err))};
        }

        if (auto* failure = std::get_if<OpenFailure>(&opened)) {
            CK_LOG(Level::Debug, kTarget, "UART 開啟失敗，稍後重試", ck::log::kv("path", path),
                   ck::log::kv("error", failure->error));
        } else {
            delay = kFirstDelay;
            // The stream descriptor takes ownership, so returning early below also closes the
            // device.
            asio::posix::stream_descriptor dev(ex, std::get<int>(opened));
            CK_LOG(Level::Info, kTarget, "UART 已開啟", ck::log::kv("path", path));
            if (!co_await events.send(tev::Connected{})) co_return;
            co_await run_session(dev, frames, wake, events, rng);
            // Closed before the notice and the delay, so the port and its lock are not held while
            // waiting to reopen.
            dev.close();
            CK_LOG(Level::Warn, kTarget, "UART 連線中斷", ck::log::kv("path", path));
            if (!co_await events.send(tev::Disconnected{})) co_return;
        }

        timer.expires_after(delay);
        (void)co_await timer.async_wait(kTuple);
        // Doubles after the wait: 500 ms, 1 s, and so on to 16 s, where 32 s is cut to 30 s. A
        // finished session also passes through here, having reset the delay to 500 ms.
        delay = std::min(delay * 2, std::chrono::milliseconds(kMaxDelay));
    }
}

}  // namespace ck
