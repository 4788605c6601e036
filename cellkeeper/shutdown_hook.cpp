// cellkeeper-poweroff: the last word to the battery board at the end of an OS poweroff.
//
// The service manager's final stage runs every program of its system-shutdown directory with
// the verb ("poweroff", "reboot", "halt", "kexec") as the first argument, after every service
// has stopped and the root file system is read-only. Only for "poweroff" this opens the board's
// UART itself (BMS_UART, default /dev/ttyLP3, at BMS_BAUD, default 115200), sends
// RequestShutdown and waits for the board's acknowledgement, so that a halted device does not
// drain its pack: the board cuts the power 20 s later. A reboot, halt or kexec must keep the
// power, so they send nothing.
//
// The final stage hands its programs no unit environment, so BMS_UART and BMS_BAUD come from
// the settings file that the service's unit reads too (/etc/default/zeva-cellkeeper, still
// readable on the read-only root; CELLKEEPER_ENVIRONMENT_FILE names another), over the process
// environment as the unit's EnvironmentFile= goes over its Environment=. A missing file is the
// normal case: the defaults, which the shipped unit uses as well.
//
// When the board's countdown already runs (the power key, a client's power-off or the
// low-battery action started it), the request is sent all the same: the hook cannot ask the
// service (it is gone) and not every firmware reports the countdown in its power status. Sending
// it again is harmless: the board was going to cut the power anyway; at worst it counts its 20 s
// again, and the OS has halted by then, so nothing is left to lose.
//
// Every wait is bounded and the exit status is always 0: a hook that hangs or fails would
// hold up the halt, and a board that cannot be told changes nothing of the halt itself. At most
// kTries attempts of kTryMs each (open, write, wait for the acknowledgement); a refused or
// missing acknowledgement is tried again. Output goes to standard error, which the final stage
// hands to the console: nothing may be written to disk at this point.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "config.hpp"
#include "environment_file.hpp"
#include "transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTries = 3;
constexpr auto kTryTime = 1000ms;

void say(const std::string& line) {
    std::fprintf(stderr, "cellkeeper-poweroff: %s\n", line.c_str());
    std::fflush(stderr);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false when the time ran out or poll failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

enum class Outcome { Acknowledged, Refused, NoAnswer, Failed };

// One attempt on an open, non-blocking device: the frame out, then the acknowledgement of
// RequestShutdown in whatever else the board sends before the deadline.
Outcome request_shutdown(int fd, Clock::time_point deadline, std::string& error) {
    // Whatever the line still holds from before is no answer to this request.
    (void)::tcflush(fd, TCIFLUSH);
    const bms::Frame frame = bms::encode(bms::Command::RequestShutdown);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   wait_for(fd, POLLOUT, deadline)) {
            continue;
        } else {
            error = n < 0 ? ck::os_error_text(errno) : std::string("寫入逾時");
            return Outcome::Failed;
        }
    }

    bms::Decoder decoder;
    std::vector<bms::Decoded> results;
    std::uint8_t buf[64];
    while (wait_for(fd, POLLIN, deadline)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            error = n < 0 ? ck::os_error_text(errno) : std::string("連線已結束");
            return Outcome::Failed;
        }
        results.clear();
        decoder.push(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), results);
        for (const auto& r : results) {
            const auto* response = std::get_if<bms::Response>(&r);
            const auto* ack = response ? std::get_if<bms::Ack>(response) : nullptr;
            if (ack && ack->command == bms::code(bms::Command::RequestShutdown)) {
                return ack->accepted ? Outcome::Acknowledged : Outcome::Refused;
            }
        }
    }
    return Outcome::NoAnswer;
}

// The settings file is a few lines; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The configuration for the final stage: the settings file over the process environment.
ck::Config hook_config() {
    const char* named = std::getenv("CELLKEEPER_ENVIRONMENT_FILE");
    const std::string path = named ? named : std::string(ck::kEnvironmentFile);
    const char* uart = std::getenv("BMS_UART");
    const char* baud = std::getenv("BMS_BAUD");

    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) say("無法讀取設定檔 " + path + "：" + ck::os_error_text(errno));
        return ck::config_from(uart, baud);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say("無法讀取設定檔 " + path + "：" + ck::os_error_text(errno));
            ::close(fd);
            return ck::config_from(uart, baud);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) {
            say("設定檔 " + path + " 過大，不予採用");
            ::close(fd);
            return ck::config_from(uart, baud);
        }
    }
    ::close(fd);

    const ck::EnvironmentFile file = ck::parse_environment_file(text);
    for (const auto& where : file.rejected) {
        say("設定檔 " + path + " 中無法解讀的設定不予採用：" + where);
    }
    return ck::config_from(file.uart ? file.uart->c_str() : uart,
                           file.baud ? file.baud->c_str() : baud);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb != "poweroff") return 0;

    const ck::Config config = hook_config();
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        const auto deadline = Clock::now() + kTryTime;
        const ck::OpenResult opened = ck::open_serial(config.uart, config.baud);
        std::string error;
        Outcome outcome = Outcome::Failed;
        if (const auto* failure = std::get_if<ck::OpenFailure>(&opened)) {
            error = failure->error;
        } else {
            const int fd = std::get<int>(opened);
            outcome = request_shutdown(fd, deadline, error);
            ::close(fd);
        }

        const std::string where =
            config.uart + "，第 " + std::to_string(attempt) + "/" + std::to_string(kTries) + " 次";
        switch (outcome) {
            case Outcome::Acknowledged:
                say("電池板已確認斷電要求，20 秒後斷電（" + where + "）");
                return 0;
            case Outcome::Refused:
                say("電池板拒絕斷電要求（" + where + "）");
                break;
            case Outcome::NoAnswer:
                say("電池板未回應斷電要求（" + where + "）");
                break;
            case Outcome::Failed:
                say("無法送出斷電要求（" + where + "）：" + error);
                break;
        }
        // A failed open returns at once: the next attempt still waits for its own turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    say("放棄要求電池板斷電，關機照常進行");
    return 0;
}
