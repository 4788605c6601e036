// The change publisher against a real dbus-daemon: each round carries only what changed, rounds
// are paced and coalesced while other signals are not, and a bus that stops reading gets a
// bounded amount of announcements and the latest board state once it reads again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "channels.hpp"
#include "dbus/battery1.hpp"
#include "dbus/bridge.hpp"
#include "dbus/object.hpp"
#include "dbus/publisher.hpp"
#include "runtime/spawn.hpp"

// Starts a dbus-daemon for each test and puts two connections on it: one carries the service
// object and the publisher, the other records in Seen what arrives. Both connections, the
// publisher and the test share one io_context and one thread, so nothing moves unless the test
// runs or polls it. A test publishes board states, drives the loop until a condition holds, and
// then compares the recorded rounds with what it published.
extern char** environ;

namespace ck::dbus {
namespace {

namespace fs = std::filesystem;

// A private dbus-daemon in a temporary directory; stopped (and continued first, should a test
// have paused it) on destruction.
class Daemon {
  public:
    // Each step that fails returns with address_ still empty, which the tests take as the sign to
    // skip; the destructor cleans up whatever had been made by then.
    Daemon() {
        char tmpl[] = "/tmp/ck-publisher-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const fs::path conf = dir_ / "bus.conf";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the daemon is started to read it.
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
        // The copy on descriptor 1 survives the exec, while both ends of the pipe itself close
        // there because of O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string config = "--config-file=" + conf.string();
        // Without forking, pid_ stays the daemon's own process, which pause, resume and the
        // destructor signal directly.
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1",
                              nullptr};
        const int r = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (r != 0) {
            // Puts back the value that the destructor reads as nothing to stop.
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        char c;
        // Waits until the daemon has printed its address line. The writing end was closed on this
        // side above; otherwise a daemon that exits early would never bring an end of file and
        // this read would block for good.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        ::close(out[0]);
    }
    ~Daemon() {
        // The check matters beyond tidiness: kill with -1 would signal every process the user may
        // signal. A stopped process does not act on SIGTERM until it is continued, so without
        // SIGCONT the wait would hang after a paused test.
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // A copy would stop the same process and remove the same directory a second time.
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

// What one listener has seen of the service's signals.
struct Seen {
    std::vector<std::set<std::string>> rounds;  // the properties of each PropertiesChanged
    // From the newest round that carried LastUpdateMs; 0 until then, a value no test publishes.
    std::uint64_t last_update = 0;
    std::uint64_t others = 0;  // signals other than PropertiesChanged
    bool match_installed = false;
};

// Files each signal under rounds or others. A round is added before its content is read, so a
// signal that cannot be parsed still counts, with an empty or partial set of names.
int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& seen = *static_cast<Seen*>(userdata);
    if (!sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
        ++seen.others;
        return 0;
    }
    auto& round = seen.rounds.emplace_back();
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    // The changed properties are an array of dictionary entries, each a name and a variant. The
    // variant has to be read or skipped in full, since an entry can be left only at its end.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        (void)sd_bus_message_read(m, "s", &name);
        round.insert(name);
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

// Runs when the bus has answered the match request; the fixture holds the tests back until then,
// as signals sent earlier would not reach the listener.
int on_match_installed(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Seen*>(userdata)->match_installed = true;
    return 0;
}

// Runs io until done() holds or a (generous) real-time limit passes.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is looked at before the clock, so one that already holds returns true without
    // running io at all. Slices of 5 ms keep the delay in noticing it short.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// States made here differ in last_update_ms alone, so going from one to the next changes just
// LastUpdateMs. The fixture starts with 1, which is why the tests publish from 2 on.
BoardState updated_at(std::uint64_t ms) {
    BoardState s;
    s.last_update_ms = ms;
    s.health = Health::ok;
    return s;
}

// The service object on one connection, a listener of every signal from its path on another,
// and the change publisher with the given round interval.
struct Fixture {
    // Leaves ok false when a step fails, and the tests assert it before they go on.
    explicit Fixture(const std::string& address) {
        std::string error;
        service = Connection::start(ex, address, "service", error);
        listener = Connection::start(ex, address, "listener", error);
        if (!service || !listener) return;
        // The connection owns the object from here on; the pointer kept in the fixture is good
        // only as long as the service connection lives.
        object = service->keep(std::make_unique<ServiceObject>(
            ServiceObject{states.subscribe(), requests, BusId::private_bus, service.get(), {}}));
        if (sd_bus_add_object_vtable(service->bus(), nullptr, kObjectPath, kBattery1Interface,
                                     battery1_interface().vtable(), object) < 0 ||
            sd_bus_match_signal_async(listener->bus(), nullptr, nullptr, kObjectPath, nullptr,
                                      nullptr, on_signal, on_match_installed, &seen) < 0)
            return;
        runtime::spawn(ex, run_bridge(service));
        runtime::spawn(ex, run_bridge(listener));
        ok = run_until(io, [&] { return service->ready() && seen.match_installed; });
    }
    // Closing the connections and the state publication gives the bridges and the publisher their
    // reason to end; the short run afterwards lets them do so while the members they use still
    // exist.
    ~Fixture() {
        if (service) service->close();
        if (listener) listener->close();
        states.close();
        io.run_for(std::chrono::milliseconds(50));
    }
    void start(std::chrono::steady_clock::duration interval) {
        runtime::spawn(ex, publish_changes(service, states.subscribe(), object, interval));
        // Lets the publisher read its starting values now. Were the first state published before
        // that, it would become the starting point and no round would announce it.
        io.poll();
    }
    // A signal of another kind from the service, and the wait until the listener has it: what
    // the service sent before it has arrived by then.
    bool other_signal_arrives() {
        const auto before = seen.others;
        (void)sd_bus_emit_signal(service->bus(), kObjectPath, kBattery1Interface,
                                 "PowerOffRequested", "");
        service->flush();
        return run_until(io, [&] { return seen.others > before; });
    }

    // Declared first and so destroyed last: the executor, the publisher of states, the channel and
    // the connections all depend on it.
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    StatePublisher states{ex, updated_at(1)};
    std::pair<RequestTx, RequestRx> channel = runtime::make_channel<Request>(ex, kRequestCapacity);
    RequestTx& requests = channel.first;
    std::shared_ptr<Connection> service, listener;
    ServiceObject* object = nullptr;
    Seen seen;
    bool ok = false;
};

using Names = std::set<std::string>;

TEST(ChangePublisher, EachRoundCarriesWhatChangedOnly) {
    Daemon bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    Fixture f(bus.address());
    ASSERT_TRUE(f.ok);
    f.start(std::chrono::steady_clock::duration::zero());

    struct Case {
        const char* what;
        std::function<void(BoardState&)> change;
        Names announced;  // empty: no round at all
    };
    // The changes add up, as each is applied to the state the previous case left. The alarm case
    // therefore turns work_state from 0x1 into 0x01000001: the protection bit stays set and only
    // Alarms differs.
    const Case cases[] = {
        {"a poll", [](BoardState& s) { s.last_update_ms = 2; }, {"LastUpdateMs"}},
        {"the same state again", [](BoardState&) {}, {}},
        {"a counter", [](BoardState& s) { ++s.legacy_calls; }, {"Stats"}},
        {"link lost",
         [](BoardState& s) {
             s.health = Health::no_device;
             ++s.reconnects;
         },
         {"Health", "Stats"}},
        {"panel and protection bit",
         [](BoardState& s) {
             s.panel_on = true;
             s.work_state = 0x1;
         },
         {"PanelPower", "Protections"}},
        {"an alarm bit beside it", [](BoardState& s) { s.work_state |= 0x01000000u; }, {"Alarms"}},
        {"firmware version (never announced)",
         [](BoardState& s) {
             s.fw_version = std::array<std::uint8_t, 2>{10, 17};
         },
         {}},
    };
    BoardState state = f.states.subscribe().current();
    for (const auto& c : cases) {
        const auto before = f.seen.rounds.size();
        c.change(state);
        f.states.publish(state);
        ASSERT_TRUE(f.other_signal_arrives()) << c.what;
        if (c.announced.empty()) {
            EXPECT_EQ(f.seen.rounds.size(), before) << c.what;
        } else {
            // An assertion that ends the test, because back() on an empty list would be undefined.
            ASSERT_EQ(f.seen.rounds.size(), before + 1) << c.what;
            EXPECT_EQ(f.seen.rounds.back(), c.announced) << c.what;
        }
    }
}

TEST(ChangePublisher, ChangesWithinTheIntervalWaitForOneRoundAndOtherSignalsDoNot) {
    Daemon bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    Fixture f(bus.address());
    ASSERT_TRUE(f.ok);
    // An interval no test run reaches: whatever comes after the first round waits.
    f.start(std::chrono::hours(1));

    f.states.publish(updated_at(2));
    // The first round goes out at once despite the interval of an hour, since no earlier round
    // exists to count from.
    ASSERT_TRUE(run_until(f.io, [&] { return f.seen.last_update == 2; }));
    for (std::uint64_t ms = 3; ms <= 3000; ++ms) {
        f.states.publish(updated_at(ms));
        f.io.poll();
        // True at 500, 1000 and so on up to 3000, which makes the 6 other signals expected below.
        // Their arrival while the publisher sits in its wait shows that they do not queue behind
        // it.
        if (ms % 500 == 0) {
            ASSERT_TRUE(f.other_signal_arrives()) << "at " << ms;
        }
    }
    EXPECT_EQ(f.seen.rounds.size(), 1u);
    EXPECT_EQ(f.seen.others, 6u);
}

TEST(ChangePublisher, BusThatStopsReadingGetsABoundedAmountAndTheLatestStateAfterwards) {
    Daemon bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    Fixture f(bus.address());
    ASSERT_TRUE(f.ok);
    // With no interval, only the backlog limit can hold rounds back.
    f.start(std::chrono::steady_clock::duration::zero());
    f.states.publish(updated_at(2));
    ASSERT_TRUE(run_until(f.io, [&] { return f.seen.last_update == 2; }));

    // The bus daemon stops reading while the board state changes 3000 times.
    bus.pause();
    // The loop runs from 3 to 3002, which gives the 3000 changes.
    constexpr std::uint64_t kLast = 3002;
    for (std::uint64_t ms = 3; ms <= kLast; ++ms) {
        f.states.publish(updated_at(ms));
        f.io.poll();
    }
    // Ten times the publisher's pause between looks at the backlog, so a publisher that ignored
    // the limit would have had time to go past it.
    f.io.run_for(std::chrono::milliseconds(100));
    // At most one round beyond the limit (counted with the kernel's overhead); announcing every
    // change would leave megabytes.
    EXPECT_LE(f.service->unread_output(), kMaxUnreadOutput + 32 * 1024);

    bus.resume();
    // The values are read only once the backlog has shrunk, so the round that follows carries the
    // state of that moment, and the last one has to reach 3002.
    EXPECT_TRUE(run_until(f.io, [&] { return f.seen.last_update == kLast; }))
        << "last announced LastUpdateMs " << f.seen.last_update;
    // One round for each change would give 3001 with the round for 2; fewer than 3000 proves that
    // changes were merged.
    EXPECT_LT(f.seen.rounds.size(), kLast - 2);
}

}  // namespace
}  // namespace ck::dbus
