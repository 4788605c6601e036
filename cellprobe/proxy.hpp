// Bus connection and the client proxy of org.kovra.Battery1.
//
// One sd-bus connection is driven by a coroutine on the Asio event loop: it waits for the
// connection's descriptor, its timeout or a kick (new outgoing work) and runs sd_bus_process
// until the library has nothing left to do. Method calls are sent with sd_bus_call_async and
// awaited, each with a time-out (kCallTimeout, or kBoardCallTimeout for the methods that wait
// for the board), so that a hung service or bus never leaves the tool waiting in silence.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/wakeup.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace cellprobe {

// A failure as one line of text, with the D-Bus error name when the failure is an error reply
// (or the library's time-out, "org.freedesktop.DBus.Error.NoReply").
struct Error {
    std::string text;
    std::string name = {};
};

inline constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";

// Time-out of every call that the service or the bus answers at once (Hello, Ping, property
// reads, ReleasePanelPower), and of the calls that wait for the board (AcquirePanelPower,
// RequestPowerOff: the board's three tries, the wait in turn behind other clients and a board
// that is gone are all answered well within it).
inline constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
inline constexpr std::uint64_t kBoardCallTimeoutUsec = 30'000'000;

template <class T>
class Expected {
  public:
    Expected(T v) : v_(std::move(v)) {}
    Expected(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// The value, or T's default when `e` holds an error. A plain function, so that no braced
// temporary is needed inside coroutine bodies (g++ 12 mishandles those).
template <class T>
T value_or_default(Expected<T> e) {
    return e.ok() ? std::move(e.value()) : T{};
}

// A D-Bus value. Strings, object paths and signatures are all text; a variant is unwrapped to
// the value it holds.
struct Value;
struct DictEntry;
struct Array {
    std::vector<Value> items;
};
struct Struct {
    std::vector<Value> fields;
};
struct Dict {
    std::vector<DictEntry> entries;
};

struct Value {
    using Data = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t,
                              std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                              std::string, Array, Struct, Dict>;
    Data data;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
};

struct DictEntry {
    Value key;
    Value value;
};

// A dictionary with text keys, as the a{sv} properties are read.
using PropMap = std::map<std::string, Value, std::less<>>;

// The text-keyed dictionary a value holds, or nothing when it is not one.
std::optional<PropMap> to_prop_map(const Value& v);

// The entry of `key` when it holds exactly the reader's type; otherwise 0 or false.
std::int32_t dict_i32(const PropMap& d, std::string_view key);
std::uint64_t dict_u64(const PropMap& d, std::string_view key);
bool dict_bool(const PropMap& d, std::string_view key);
// The `cells_mv` entry when it is an array whose elements are all uint32; otherwise empty.
std::vector<std::uint32_t> dict_cells(const PropMap& d, std::string_view key);

struct PanelPower {
    bool on = false;
    std::string holder;
    std::uint32_t expires_in_ms = 0;
};
// The (bsu) structure of PanelPower, or nothing for any other shape.
std::optional<PanelPower> to_panel_power(const Value& v);

// Reads the next complete value of a message (basic, array, dictionary, structure, variant).
Expected<Value> read_value(sd_bus_message* m);

struct MessageUnref {
    void operator()(sd_bus_message* m) const;
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Text of a negative errno-style code of the library.
std::string errno_text(int negative_errno);

class Bus;
struct PendingCall;

// One connection to a bus, driven on the event loop. Owned through shared_ptr: the driver
// coroutine keeps it alive until the connection ends or close() is called.
class Bus : public std::enable_shared_from_this<Bus> {
  public:
    Bus(const asio::any_io_executor& ex, sd_bus* bus);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sd_bus* get() const { return bus_; }
    const asio::any_io_executor& executor() const { return ex_; }
    bool closed() const { return closed_; }

    // Sends a method call and waits for its reply, at most `timeout_usec` (0: kCallTimeoutUsec);
    // a D-Bus error reply or the time-out becomes an Error.
    asio::awaitable<Expected<MessagePtr>> call(MessagePtr m, std::uint64_t timeout_usec = 0);

    // Tells the driver to look at the connection again (after queueing outgoing messages).
    void kick() { kick_.notify(); }

    // Stops the driver and fails every call still waiting.
    void close();

    // Wakes `w` when the connection ends.
    void on_close(std::weak_ptr<runtime::Wakeup> w) { close_watchers_.push_back(std::move(w)); }

  private:
    friend asio::awaitable<void> drive_bus(std::shared_ptr<Bus> bus);
    friend asio::awaitable<Expected<std::shared_ptr<Bus>>> connect_bus_at(asio::any_io_executor ex,
                                                                          std::string address);
    friend struct PendingCall;

    int process_all();
    void finish_all(const std::string& why);

    asio::any_io_executor ex_;
    sd_bus* bus_;
    runtime::Wakeup kick_;
    runtime::Condition state_changed_;
    bool closed_ = false;
    bool driver_running_ = false;
    std::string close_reason_;
    std::set<PendingCall*> pending_;
    std::vector<std::weak_ptr<runtime::Wakeup>> close_watchers_;
    struct Io;
    std::unique_ptr<Io> io_;
};

// Address of the private bus: BMS_BUS_ADDRESS, else "unix:path=/run/zeva/bus".
std::string bus_address();

// The group that the device's private bus admits besides root.
#ifndef CK_POWER_GROUP
#define CK_POWER_GROUP "zeva-power"
#endif
inline constexpr const char* kPowerGroup = CK_POWER_GROUP;

// Whether the device's private bus admits this process: root, or a member of kPowerGroup.
bool admitted_by_private_bus();

// Connects to `address`, authenticates and completes the Hello exchange. A bus that ends the
// connection before it answers Hello is reported as refusing this user when the process is
// not one the private bus admits.
asio::awaitable<Expected<std::shared_ptr<Bus>>> connect_bus_at(asio::any_io_executor ex,
                                                               std::string address);
// connect_bus_at(bus_address()).
asio::awaitable<Expected<std::shared_ptr<Bus>>> connect_bus(asio::any_io_executor ex);

// Change stream of one cached property: the newest value stored and not yet taken.
struct PropertyChanges {
    std::optional<Value> latest;
};

inline constexpr const char* kServiceName = "org.battery.ZEVA_6S1P";
inline constexpr const char* kObjectPath = "/org/battery/ZEVA_6S1P";
inline constexpr const char* kInterface = "org.kovra.Battery1";

// Client proxy of one interface of one object, with a property cache.
class Proxy {
  public:
    Proxy(std::shared_ptr<Bus> bus, std::string destination, std::string path,
          std::string interface);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    Bus& bus() { return *bus_; }

    // A property through the cache: the first read subscribes to PropertiesChanged and runs
    // one GetAll; a property the cache lacks is read with Get.
    asio::awaitable<Expected<Value>> get(std::string name);

    // Fills the cache if that has not happened yet (subscription, then one GetAll).
    asio::awaitable<void> load();

    // Every property of the interface with one GetAll, bypassing the cache and subscribing to
    // nothing; the failure when the call fails or its reply is not a text-keyed dictionary.
    asio::awaitable<Expected<PropMap>> get_all();

    // Change notifications of one property. `wake` is notified on each stored value and when
    // the connection ends. Subscribe before the first read to see the initial values.
    std::shared_ptr<PropertyChanges> subscribe(const std::string& name,
                                               std::shared_ptr<runtime::Wakeup> wake);

    // True once no further change notification can arrive (connection gone, or the
    // subscription was refused by the bus).
    bool changes_ended() const { return bus_->closed() || match_failed_; }

    // A new method call on the interface, to be filled with arguments and sent with call().
    Expected<MessagePtr> new_call(const char* method);
    asio::awaitable<Expected<MessagePtr>> call(MessagePtr m, std::uint64_t timeout_usec = 0) {
        return bus_->call(std::move(m), timeout_usec);
    }

    // Applies one PropertiesChanged signal of the object.
    void apply_change(sd_bus_message* m);
    void match_refused();

  private:
    struct Subscriber {
        std::shared_ptr<PropertyChanges> changes;
        std::shared_ptr<runtime::Wakeup> wake;
    };
    void store(const std::string& name, const Value& v);

    std::shared_ptr<Bus> bus_;
    std::string destination_, path_, interface_;
    PropMap cache_;
    bool load_started_ = false;
    // The GetAll of load() ran out of time: the other reads fail the same way at once instead
    // of each waiting out its own time-out.
    std::optional<Error> unanswered_;
    bool loaded_ = false;
    std::shared_ptr<runtime::Condition> loaded_cond_;
    sd_bus_slot* match_slot_ = nullptr;
    bool match_failed_ = false;
    std::multimap<std::string, Subscriber, std::less<>> subscribers_;
};

// Proxy of org.kovra.Battery1 at /org/battery/ZEVA_6S1P on org.battery.ZEVA_6S1P.
Expected<std::shared_ptr<Proxy>> open_battery_proxy(std::shared_ptr<Bus> bus);

// Whether the service answers: org.freedesktop.DBus.Peer.Ping to its name. The failure keeps
// the error name (ServiceUnknown or NameHasNoOwner: not on the bus; NoReply: no answer in
// time).
asio::awaitable<Expected<std::monostate>> ping_service(Proxy& p);

// Why the service cannot be used, for the tool's failure lines: "找不到服務：…" when its name
// has no owner, "服務沒有回應：…" when it did not answer in time, else the error's text.
std::string ping_failure_text(const Error& e);
bool not_on_bus(const Error& e);

// connect_bus, open_battery_proxy, then ping_service; failures become "連線失敗：{}",
// "找不到服務：{}" or "服務沒有回應：{}".
asio::awaitable<Expected<std::shared_ptr<Proxy>>> connect_service(asio::any_io_executor ex);

// The process id of the connection that owns `name` on the bus, as the bus daemon knows it.
asio::awaitable<Expected<std::uint32_t>> bus_name_pid(Bus& bus, const std::string& name);

// The service's own clock (milliseconds since its start, the clock of LastUpdateMs), derived
// from the start time of the process that owns the service's name. Nothing when the process
// cannot be looked at. It runs a few milliseconds ahead of the service's clock (the service
// starts its clock after the process started), so ages derived from it err on the old side.
asio::awaitable<std::optional<std::uint64_t>> service_clock_ms(Proxy& p);

// Start time of a process in clock ticks since boot, from the text of /proc/PID/stat; nothing
// when the text is not of that form.
std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat);

// Who a connection is, for texts: ":1.42（本 bus 上為 pid 1234：python3 panel_client.py）", or
// the name alone when the process cannot be looked at. Unique names are per bus, so a holder
// that took its lease on the other bus may be another process of the same name here.
asio::awaitable<std::string> describe_connection(Bus& bus, const std::string& unique_name);

// Typed property reads; a value of another type is a failure.
asio::awaitable<Expected<std::string>> get_string(Proxy& p, std::string name);
asio::awaitable<Expected<std::uint32_t>> get_u32(Proxy& p, std::string name);
asio::awaitable<Expected<std::uint64_t>> get_u64(Proxy& p, std::string name);
asio::awaitable<Expected<bool>> get_bool(Proxy& p, std::string name);
asio::awaitable<Expected<PropMap>> get_dict(Proxy& p, std::string name);
asio::awaitable<Expected<PanelPower>> get_panel_power(Proxy& p);

// The methods the tool calls.
asio::awaitable<Expected<std::uint32_t>> acquire_panel_power(Proxy& p, std::uint32_t timeout_ms);
asio::awaitable<Expected<std::monostate>> release_panel_power(Proxy& p, std::uint32_t handle);
asio::awaitable<Expected<std::monostate>> request_power_off(Proxy& p);

}  // namespace cellprobe
