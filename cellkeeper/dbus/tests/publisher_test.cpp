// The change publisher against a real dbus-daemon that stops reading: the signals it has not
// read stay bounded, and once it reads again the latest board state is announced.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "channels.hpp"
#include "dbus/battery1.hpp"
#include "dbus/bridge.hpp"
#include "dbus/object.hpp"
#include "dbus/publisher.hpp"
#include "runtime/spawn.hpp"

extern char** environ;

namespace ck::dbus {
namespace {

namespace fs = std::filesystem;

// A private dbus-daemon in a temporary directory; stopped (and continued first, should a test
// have paused it) on destruction.
class Daemon {
  public:
    Daemon() {
        char tmpl[] = "/tmp/ck-publisher-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const fs::path conf = dir_ / "bus.conf";
        std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path="
                            << (dir_ / "bus.sock").string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string config = "--config-file=" + conf.string();
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1",
                              nullptr};
        const int r = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (r != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        ::close(out[0]);
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& address() const { return address_; }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// The announcements one listener has seen.
struct Seen {
    std::uint64_t signals = 0;
    std::uint64_t last_update = 0;
    bool match_installed = false;
};

int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& seen = *static_cast<Seen*>(userdata);
    ++seen.signals;
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        (void)sd_bus_message_read(m, "s", &name);
        std::uint64_t value = 0;
        if (std::string(name) == "LastUpdateMs" && sd_bus_message_read(m, "v", "t", &value) > 0) {
            seen.last_update = value;
        } else {
            (void)sd_bus_message_skip(m, "v");
        }
        (void)sd_bus_message_exit_container(m);
    }
    return 0;
}

int on_match_installed(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Seen*>(userdata)->match_installed = true;
    return 0;
}

// Runs io until done() holds or a (generous) real-time limit passes.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

BoardState updated_at(std::uint64_t ms) {
    BoardState s;
    s.last_update_ms = ms;
    s.health = Health::ok;
    return s;
}

TEST(ChangePublisher, BusThatStopsReadingGetsOneSetAheadAndTheLatestStateAfterwards) {
    Daemon bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";

    asio::io_context io;
    const auto ex = io.get_executor();
    std::string error;
    auto service = Connection::start(ex, bus.address(), "service", error);
    auto listener = Connection::start(ex, bus.address(), "listener", error);
    ASSERT_TRUE(service && listener) << error;

    StatePublisher states(ex, updated_at(1));
    auto [requests, requests_rx] = runtime::make_channel<Request>(ex, kRequestCapacity);
    auto* object = service->keep(std::make_unique<ServiceObject>(
        ServiceObject{states.subscribe(), requests, BusId::private_bus, service.get()}));
    ASSERT_GE(sd_bus_add_object_vtable(service->bus(), nullptr, kObjectPath, kBattery1Interface,
                                       battery1_interface().vtable(), object),
              0);
    Seen seen;
    ASSERT_GE(sd_bus_match_signal_async(listener->bus(), nullptr, nullptr, kObjectPath,
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                        on_properties_changed, on_match_installed, &seen),
              0);
    runtime::spawn(ex, run_bridge(service));
    runtime::spawn(ex, run_bridge(listener));
    ASSERT_TRUE(run_until(io, [&] { return service->ready() && seen.match_installed; }));

    runtime::spawn(ex, publish_changes(service, states.subscribe()));
    states.publish(updated_at(2));
    ASSERT_TRUE(run_until(io, [&] { return seen.last_update == 2; }));
    EXPECT_EQ(seen.signals % kAnnouncedProperties.size(), 0u);

    // The bus daemon stops reading while the board state changes 3000 times.
    bus.pause();
    constexpr std::uint64_t kLast = 3002;
    for (std::uint64_t ms = 3; ms <= kLast; ++ms) {
        states.publish(updated_at(ms));
        io.poll();
    }
    io.run_for(std::chrono::milliseconds(100));
    // At most one set of eight signals beyond the limit (each counted with the kernel's
    // overhead); announcing every change would leave megabytes.
    EXPECT_LE(service->unread_output(), kMaxUnreadOutput + 32 * 1024);

    bus.resume();
    EXPECT_TRUE(run_until(io, [&] { return seen.last_update == kLast; }))
        << "last announced LastUpdateMs " << seen.last_update;
    EXPECT_LT(seen.signals, (kLast - 2) * kAnnouncedProperties.size());

    service->close();
    listener->close();
    states.close();
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace ck::dbus
