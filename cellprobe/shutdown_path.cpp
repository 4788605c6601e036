/*
 * Finds out from outside the battery service whether a power key press or a low battery would end
 * in an orderly halt, and words the result as a report. run_drill gathers the facts in sequence:
 * the board's state through the proxy, the policy from the service's environment or the settings
 * file, then the service's uid, which decides how the login manager is asked for permission. They
 * travel in DrillFacts to format_drill, which does no input or output of its own and derives both
 * text and exit status from them. What could not be learned stays an empty optional or an unknown
 * source, so the report can tell it from a negative answer.
 */
#include "shutdown_path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "environment_file.hpp"
#include "power_settings.hpp"
#include "report.hpp"
#include "text.hpp"

namespace cellprobe {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

constexpr const char* kPolicyVariable = "BMS_POWER_POLICY";
constexpr const char* kLowVariable = "BMS_LOW_PERCENT";
constexpr const char* kCriticalVariable = "BMS_CRITICAL_PERCENT";
constexpr const char* kActionVariable = "BMS_ACTION_PERCENT";
constexpr const char* kTimeVariable = "BMS_ACTION_TIME_TO_EMPTY_S";
// The names policy_from_environ searches for and the ones environment_values is asked to pick out
// of the settings file. A variable that from_values looks up but that is missing here would look
// unset.
constexpr const char* kVariables[] = {kPolicyVariable, kLowVariable, kCriticalVariable,
                                      kActionVariable, kTimeVariable};

// The settings as the service computes them from these values, bad ones named.
PolicyView from_values(const Values& values, PolicyView::Source source) {
    // An unset variable becomes a null pointer and one set to nothing becomes "", so
    // power_settings_from can tell the two apart. The pointers reach into `values`, which outlives
    // the call below.
    const auto raw = [&](const char* key) -> const char* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : it->second.c_str();
    };
    const ck::PowerSettingsResult r =
        ck::power_settings_from(raw(kPolicyVariable), raw(kLowVariable), raw(kCriticalVariable),
                                raw(kActionVariable), raw(kTimeVariable));
    PolicyView v;
    v.source = source;
    v.settings = r.settings;
    for (const auto& w : r.warnings)
        v.bad_values.push_back(fmt::format("{}={}", w.variable, w.value));
    return v;
}

// The source keeps its default, unknown, and the settings keep theirs too, so they look like a
// real policy. A caller has to check `source` before using `settings`, as format_policy and
// format_drill do.
PolicyView unknown_policy(std::string why) {
    PolicyView v;
    v.why_unknown = std::move(why);
    return v;
}

// A whole file of at most 1 MiB, or the errno of the failure.
std::variant<std::string, int> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string out;
    char buf[4096];
    int err = 0;
    // Reads until end of file instead of asking for the size first, since files under /proc report
    // a size of 0.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            // The limit is tested after the append: exactly 1,048,576 bytes still go on to the
            // next read, one byte more ends the loop with EFBIG. The buffer therefore exceeds the
            // limit by at most one chunk of 4096 bytes.
            if (out.size() <= (1U << 20)) continue;
            err = EFBIG;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            // Kept now, because the close() after the loop may overwrite errno.
            err = errno;
        }
        // End of file (n == 0) matches none of the branches and arrives here with err still 0,
        // which makes the text collected so far the result, even when it is empty.
        break;
    }
    ::close(fd);
    if (err != 0) return err;
    return out;
}

// org.freedesktop.DBus.GetConnectionUnixUser of the service's name.
asio::awaitable<std::optional<std::uint32_t>> service_uid(Bus& bus) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetConnectionUnixUser");
    // Held from here on, so the early returns need no clean-up of their own. `raw` is used only
    // until `m` is moved into the call.
    MessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "s", kServiceName);
    if (r < 0) co_return std::nullopt;
    auto reply = co_await bus.call(std::move(m));
    if (!reply) co_return std::nullopt;
    std::uint32_t uid = 0;
    // sd-bus returns 0 when the message has no more content and a negative number on an error; a
    // reply without a uid is thus treated like a failed one.
    if (sd_bus_message_read_basic(reply.value().get(), 'u', &uid) <= 0) co_return std::nullopt;
    co_return uid;
}

}  // namespace

// ---- The low-battery policy

PolicyView policy_from_environ(std::string_view text) {
    Values values;
    // Scans the whole block once per variable. A variable that is not found is simply left out of
    // `values`, which from_values passes on as unset.
    for (const char* key : kVariables) {
        // The first assignment is the one getenv() finds.
        for (std::string_view rest = text; !rest.empty();) {
            // A block that ends in a NUL leaves an empty `rest` after its last entry and the loop
            // stops; one without it gives npos, and the remainder is taken as the last entry.
            const auto end = rest.find('\0');
            const std::string_view entry = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // The length test comes first because it makes the index in the last test valid. For
            // BMS_LOW_PERCENT (15 characters), an entry of just that name is not longer than 15
            // and is passed over, and "BMS_LOW_PERCENTAGE=5" has 'A' where '=' must be.
            // "BMS_LOW_PERCENT=" matches and gives an empty value, not an unset one.
            if (entry.size() > std::strlen(key) && entry.starts_with(key) &&
                entry[std::strlen(key)] == '=') {
                values.emplace(key, entry.substr(std::strlen(key) + 1));
                break;
            }
        }
    }
    return from_values(values, PolicyView::Source::service);
}

// Without a file nothing is read, so from_values sees five unset variables and the result is the
// defaults, still marked settings_file. A rejected setting makes the whole policy unknown rather
// than a mix of read and default values; only the first one is named.
PolicyView policy_from_settings_file(const std::optional<std::string>& text) {
    ck::EnvironmentValues read;
    if (text) read = ck::environment_values(*text, {std::begin(kVariables), std::end(kVariables)});
    if (!read.rejected.empty())
        return unknown_policy(
            fmt::format("{} 中有無法解讀的設定：{}", kSettingsFile, read.rejected.front()));
    return from_values(read.values, PolicyView::Source::settings_file);
}

// Tries the sources from the most to the least certain: the environment of the running process,
// then the file. A failure of the first is not reported by itself; it shows only in the source, or
// in the reason when the file fails as well.
asio::awaitable<PolicyView> read_policy(Proxy& p) {
    auto pid = co_await bus_name_pid(p.bus(), kServiceName);
    if (pid) {
        auto own = read_file(fmt::format("/proc/{}/environ", pid.value()));
        // An empty text falls through to the file. Parsed as an environment it would pass for a
        // service running on defaults alone.
        if (const auto* text = std::get_if<std::string>(&own); text && !text->empty())
            co_return policy_from_environ(*text);
    }
    auto file = read_file(kSettingsFile);
    if (const auto* text = std::get_if<std::string>(&file))
        co_return policy_from_settings_file(*text);
    const int err = std::get<int>(file);
    // Only a file that does not exist stands for the defaults. Another error, such as EACCES,
    // means there may be settings that cannot be seen, so the policy becomes unknown.
    if (err == ENOENT) co_return policy_from_settings_file(std::nullopt);
    co_return unknown_policy(
        fmt::format("讀不到服務的環境，也讀不到 {}：{}", kSettingsFile, std::strerror(err)));
}

std::string format_policy(const PolicyView& v) {
    if (v.source == PolicyView::Source::unknown) return fmt::format("未知（{}）", v.why_unknown);
    const auto& t = v.settings.thresholds;
    const char* source = v.source == PolicyView::Source::service
                             ? "服務的環境"
                             : "依設定檔與 unit 的預設；以 root 執行可讀到服務實際的設定";
    std::string by_time;
    // A limit of 0 means no action by remaining time, so the clause is dropped; 300 would add
    // "、剩餘時間 ≤ 300 秒時動作" after the action percentage.
    if (v.settings.action_time_to_empty_s != 0)
        by_time = fmt::format("、剩餘時間 ≤ {} 秒時動作", v.settings.action_time_to_empty_s);
    return fmt::format("{}：低 ≤ {}%、嚴重 ≤ {}%、動作 ≤ {}%{}（{}）",
                       ck::power::policy_text(v.settings.policy), t.low, t.critical, t.action,
                       by_time, source);
}

// ---- The login manager

asio::awaitable<std::optional<std::uint32_t>> service_user(Proxy& p) {
    return service_uid(p.bus());
}

std::string system_bus_address() {
    return env_or("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket");
}

namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// Uses _exit() because the caller is a forked copy: exit() would run the parent's exit handlers
// and flush its copied stdio buffers a second time. If the write fails, the parent finds neither
// prefix and reports that no answer came.
[[noreturn]] void answer_and_exit(int fd, const std::string& s) {
    (void)!::write(fd, s.data(), s.size());
    ::_exit(0);
}

// In a child that has taken the service's user: CanPowerOff on a connection of its own, the
// answer written to `fd` as "ok:ANSWER" or "error:TEXT". Ends the child.
[[noreturn]] void ask_as(std::uint32_t uid, const std::string& address, int fd) {
    ::alarm(10);  // whatever hangs, the child ends
    // The entry supplies the name for the supplementary groups and the primary gid. The switch
    // below must go groups, gid, uid: once the uid is given up, the process may no longer change
    // its groups. Real, effective and saved ids are set together, so the child cannot return to
    // its former user.
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) answer_and_exit(fd, fmt::format("error:uid {} 沒有使用者資料", uid));
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 ||
        ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        answer_and_exit(
            fd, fmt::format("error:無法切換到使用者 {}：{}", pw->pw_name, std::strerror(errno)));
    // The connection is opened after the switch of user, because the bus takes the caller's
    // identity from the credentials of the socket when it connects. One inherited from the parent
    // would still speak for root.
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes sd_bus_start() send the Hello that a bus daemon expects before other calls.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) answer_and_exit(fd, "error:" + errno_text(r));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A blocking call is fine here: the child has no event loop to hold up, and the alarm set at
    // the top bounds the wait.
    r = sd_bus_call_method(bus, kLoginName, kLoginPath, kLoginManager, "CanPowerOff", &error,
                           &reply, "");
    if (r < 0)
        answer_and_exit(
            fd, "error:" + (error.message != nullptr ? std::string(error.message) : errno_text(r)));
    // Points into `reply`, which is not released before the answer has been copied into the
    // string; the end of the process frees everything.
    const char* answer = nullptr;
    if (sd_bus_message_read_basic(reply, 's', &answer) <= 0)
        answer_and_exit(fd, "error:answer is not a text");
    answer_and_exit(fd, std::string("ok:") + answer);
}

// Reads until the first error, with end of file as the ordinary one. The kind of error is not
// passed on: the caller judges by the prefix of the text.
asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& in) {
    std::string out;
    char buf[512];
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(
            asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        // Appended before `ec` is looked at, so bytes that arrive together with an error are kept.
        out.append(buf, n);
        if (ec) break;
    }
    co_return out;
}

// CanPowerOff asked by a child process as `uid`.
asio::awaitable<Expected<std::string>> can_power_off_as(asio::any_io_executor ex,
                                                        std::uint32_t uid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) co_return Error{std::strerror(errno)};
    const std::string address = system_bus_address();
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved before the two close() calls, which may change errno.
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        co_return Error{std::strerror(err)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Does not return, so the code below runs in the parent only.
        ask_as(uid, address, fds[1]);
    }
    ::close(fds[1]);
    // The parent's copy of the write end has just been closed. Were it still open, read_to_end
    // would wait forever, since end of file comes only when the last writer is gone.
    asio::posix::stream_descriptor in(ex, fds[0]);
    const std::string said = co_await read_to_end(in);
    int status = 0;
    // End of file came because the child ended or is about to, so this wait is short; it keeps the
    // child from staying behind as a zombie. The status is not evaluated, as the text already says
    // how it went.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (said.starts_with("ok:")) co_return said.substr(3);
    if (said.starts_with("error:")) co_return Error{decode_lossy(said.substr(6))};
    // Neither prefix arrived: typically the alarm ended the child before it could write anything.
    co_return Error{"沒有回答（10 秒內）"};
}

// Serves two shapes of call to the same object: a manager method without arguments, or, with
// `property`, a Properties.Get whose two strings are the manager interface and the property's
// name. The caller passes the interface that fits.
asio::awaitable<Expected<Value>> call_manager(Bus& bus, const char* interface, const char* member,
                                              const char* property = nullptr) {
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_method_call(bus.get(), &raw, kLoginName, kLoginPath, interface, member);
    MessagePtr m(raw);
    if (r >= 0 && property != nullptr)
        r = sd_bus_message_append(raw, "ss", kLoginManager, property);
    if (r < 0) co_return Error{errno_text(r)};
    auto reply = co_await bus.call(std::move(m));
    if (!reply) co_return reply.error();
    co_return read_value(reply.value().get());
}

std::vector<Inhibitor> to_inhibitors(const Value& v) {
    std::vector<Inhibitor> out;
    const auto* a = v.get_if<Array>();
    if (a == nullptr) return out;
    for (const auto& item : a->items) {
        const auto* s = item.get_if<Struct>();
        // logind describes a lock as four strings and two unsigned numbers. The count is checked
        // before the fixed indexes below are used; an entry of another shape is skipped and the
        // others still count.
        if (s == nullptr || s->fields.size() != 6) continue;
        Inhibitor i;
        // In the order of the fields on the wire, which differs in meaning from field to field
        // though the types are equal: swapping two entries would compile and mislabel the report.
        std::string* texts[] = {&i.what, &i.who, &i.why, &i.mode};
        bool ok = true;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto* t = s->fields[k].get_if<std::string>();
            ok = ok && t != nullptr;
            if (t) *texts[k] = decode_lossy(*t);
        }
        const auto* uid = s->fields[4].get_if<std::uint32_t>();
        const auto* pid = s->fields[5].get_if<std::uint32_t>();
        if (!ok || uid == nullptr || pid == nullptr) continue;
        i.uid = *uid;
        i.pid = *pid;
        out.push_back(std::move(i));
    }
    return out;
}

}  // namespace

asio::awaitable<LoginFacts> ask_login_manager(asio::any_io_executor ex,
                                              std::optional<std::uint32_t> service_uid, bool full) {
    LoginFacts f;
    auto bus = co_await connect_bus_at(ex, system_bus_address());
    // Without a bus nothing else can be asked, so the other fields stay empty and `failure` alone
    // explains why.
    if (!bus) {
        f.failure = fmt::format("連不上系統 bus：{}", bus.error().text);
        co_return f;
    }
    // Four cases: the user is not known, this process already is that user, it is root and can
    // become that user in a child, or it is someone else. In the first and last the question is
    // not asked at all, because logind's answer depends on the caller and ours would say nothing
    // about the service. That is an unknown and not a failure, so `failure` stays empty.
    if (!service_uid) {
        f.can_power_off_unknown = "不知道服務以哪個使用者執行";
    } else if (*service_uid == ::geteuid()) {
        auto answer = co_await call_manager(*bus.value(), kLoginManager, "CanPowerOff");
        const auto* s = answer ? answer.value().get_if<std::string>() : nullptr;
        if (s != nullptr) {
            f.can_power_off = *s;
        } else {
            f.failure =
                fmt::format("logind 沒有回答 CanPowerOff：{}",
                            answer ? std::string("answer is not a text") : answer.error().text);
        }
    } else if (::geteuid() == 0) {
        auto answer = co_await can_power_off_as(ex, *service_uid);
        if (answer) {
            f.can_power_off = decode_lossy(answer.value());
        } else {
            f.failure = fmt::format("logind 沒有回答 CanPowerOff：{}", answer.error().text);
        }
    } else {
        f.can_power_off_unknown =
            fmt::format("要以 root 執行才能以服務的使用者 uid {} 詢問", *service_uid);
    }
    // Locks and the delay limit do not depend on who asks, so they are also read when the
    // permission is unknown. After a failure they are left out.
    if (full && f.failure.empty()) {
        auto locks = co_await call_manager(*bus.value(), kLoginManager, "ListInhibitors");
        // A failed call leaves the optional empty, while a list without locks gives an empty
        // vector; format_drill prints the two differently.
        if (locks) f.inhibitors = to_inhibitors(locks.value());
        auto delay = co_await call_manager(*bus.value(), "org.freedesktop.DBus.Properties", "Get",
                                           "InhibitDelayMaxUSec");
        if (delay)
            if (const auto* usec = delay.value().get_if<std::uint64_t>())
                f.inhibit_delay_max_usec = *usec;
    }
    bus.value()->close();
    co_return f;
}

// Tests `failure` first, then an absent answer, so the dereference below is reached only with a
// value. can_power_off_advice keeps the same sequence.
std::string format_can_power_off(const LoginFacts& f) {
    if (!f.failure.empty()) return fmt::format("⚠️  無法詢問（{}）", f.failure);
    if (!f.can_power_off) return fmt::format("？ 未知（{}）", f.can_power_off_unknown);
    const std::string& a = *f.can_power_off;
    if (a == "yes") return "✅ yes（logind 允許服務的使用者關機）";
    if (a == "challenge") return "❌ challenge（要輸入密碼才行，服務無法回答）";
    if (a == "no") return "❌ no（logind 不允許服務的使用者關機）";
    if (a == "na") return "❌ na（這個系統不支援關機）";
    return fmt::format("⚠️  {}", a);
}

std::string can_power_off_advice(const LoginFacts& f) {
    if (!f.failure.empty())
        return "確認系統 bus 與 systemd-logind 在跑（systemctl status dbus systemd-logind）";
    if (!f.can_power_off) return "以 root 執行 cellprobe，才能以服務的使用者詢問 logind";
    const std::string& a = *f.can_power_off;
    if (a == "yes") return {};
    if (a == "na")
        return "這裡的 logind 不能關機（容器或沒有 "
               "systemd？）：系統無法有序關機，電池板倒數後會直接"
               "斷電";
    // Reached for "no", "challenge" and answers not listed above; "na" was handled before because
    // no permission helps a system that cannot power off.
    return "給服務的使用者關機的權限：unit 的 drop-in 加 CAP_SYS_BOOT，或一條允許 "
           "org.freedesktop.login1.power-off 與 power-off-ignore-inhibit 的 polkit 規則"
           "（見 cellkeeper(8)）";
}

// ---- The drill

namespace {

// "stale" and "zero_frame" count as answering: the data is old or empty, but the board is there.
// Another text, including the empty one left by a failed read, counts as silent.
bool board_answers(std::string_view health) {
    return health == "ok" || health == "stale" || health == "zero_frame";
}

// Needs a warning level and a known policy: it dereferences the first, and for an unknown policy
// the settings are mere defaults. format_drill checks both before calling.
std::string what_now(const DrillFacts& f) {
    const bool shutdown = f.policy.settings.policy == ck::power::Policy::shutdown;
    const std::string& level = *f.warning_level;
    std::string out;
    if (level == "none") {
        out = "什麼都不做（電量正常）";
    } else if (level == "low") {
        out = "通知顯示程式（WarningLevel=low），不關機";
    } else if (level == "critical") {
        out =
            fmt::format("通知顯示程式；電量 ≤ {}% 持續 10 秒或欠壓保護時，{}",
                        f.policy.settings.thresholds.action,
                        shutdown ? "送出 PowerOffRequested、電池板 RequestShutdown，並要求系統關機"
                                 : "把等級升到 action（notify：服務不關機）");
    } else if (level == "action") {
        out = shutdown ? "已開始關機（每次執行只做一次，不會收回）"
                       : "等級已是 action；notify 策略下服務不關機，由顯示程式決定";
    } else {
        out = fmt::format("不明的等級 {}", level);
    }
    // Added only where a shutdown could still lie ahead: at "none" there is nothing to hold back,
    // and at "action" it has already begun.
    if (f.charging && (level == "low" || level == "critical")) out += "；充電中，不會開始關機";
    return out;
}

// Whole seconds print without a decimal, others with one: 5,000,000 gives "5" and 1,500,000 gives
// "1.5".
std::string seconds_text(std::uint64_t usec) {
    if (usec % 1'000'000 == 0) return std::to_string(usec / 1'000'000);
    return fmt::format("{:.1f}", usec / 1e6);
}

}  // namespace

// Builds the report from top to bottom and collects the obstacles in `not_ready` on the way. The
// list alone decides the conclusion and the status: one entry is enough for status 1.
DrillReport format_drill(const DrillFacts& f) {
    std::vector<std::string> not_ready;
    std::string out = "演練：只查看，不會關機，也不會斷電。\n\n";

    if (!board_answers(f.health))
        not_ready.push_back(fmt::format(
            "電池板沒有回應（健康度 {}）：電源鍵與電量都看不到，倒數也無法開始。", f.health));

    const bool policy_known = f.policy.source != PolicyView::Source::unknown;
    const bool shutdown = policy_known && f.policy.settings.policy == ck::power::Policy::shutdown;
    if (f.warning_level) {
        std::string soc;
        if (f.soc) soc = fmt::format("  SOC {}%，{}", *f.soc, f.charging ? "充電中" : "未充電");
        out += fmt::format("警示等級    {}{}\n", warning_level_text(*f.warning_level), soc);
    } else {
        out += "警示等級    （服務沒有提供，是舊版服務）\n";
        not_ready.emplace_back(
            "服務沒有 WarningLevel：舊版服務不會讓系統有序關機，請更新 cellkeeper。");
    }
    out += fmt::format("低電量策略  {}\n", format_policy(f.policy));
    // Shown as a warning only. A bad value does not make the path unready, since the service has a
    // default to run with.
    for (const auto& bad : f.policy.bad_values)
        out += fmt::format("            ⚠️  無效的設定 {}：服務改用預設值\n", bad);
    if (f.warning_level && policy_known) out += fmt::format("現在會做    {}\n", what_now(f));
    if (policy_known)
        out += fmt::format(
            "電源鍵按下  {}\n",
            shutdown ? "送出 PowerOffRequested，再要求 logind 關機（PowerOff），20 秒後電池板斷電"
                     : "只送出 PowerOffRequested；系統不關機，20 秒後電池板斷電");
    // The unknown case has to come first, because `shutdown` is false there too and the notify
    // text would be wrong.
    if (!policy_known) {
        not_ready.push_back(fmt::format("不知道服務的低電量策略（{}）。", f.policy.why_unknown));
    } else if (!shutdown) {
        not_ready.push_back(fmt::format(
            "策略是 notify：服務只通知顯示程式，不會讓系統關機；除非顯示程式自己關機，倒數結束時"
            "系統會直接斷電。要讓服務關機，在 {} 設 BMS_POWER_POLICY=shutdown 並給它關機的權限。",
            kSettingsFile));
    }

    out += fmt::format("關機權限    {}\n", format_can_power_off(f.login));
    // An empty optional also compares unequal to "yes", so an unknown or failed answer counts as
    // an obstacle.
    if (f.login.can_power_off != "yes")
        not_ready.push_back(
            fmt::format("logind 不會讓服務關機：{}。", can_power_off_advice(f.login)));

    if (f.login.inhibitors) {
        if (f.login.inhibitors->empty()) out += "抑制鎖      （無）\n";
        // Counts by index because the first lock carries the heading and the others are indented
        // to match.
        for (std::size_t i = 0; i < f.login.inhibitors->size(); ++i) {
            const Inhibitor& l = (*f.login.inhibitors)[i];
            // `what` can name several operations joined by colons, such as "shutdown:sleep", hence
            // the search within it. A mode other than block or delay is shown as it is.
            const std::string effect = l.what.find("shutdown") == std::string::npos ? "與關機無關"
                                       : l.mode == "block" ? "服務會越過它並記錄"
                                       : l.mode == "delay" ? "關機前會等它"
                                                           : l.mode;
            out += fmt::format("{}{} {}（{}）uid {} pid {} [{}]：{}\n",
                               i == 0 ? "抑制鎖      " : "            ", l.mode, l.who, l.why,
                               l.uid, l.pid, l.what, effect);
        }
    } else if (f.login.failure.empty()) {
        out += "抑制鎖      ？ 讀不到（ListInhibitors 失敗）\n";
    }

    if (f.login.inhibit_delay_max_usec) {
        const std::uint64_t delay = *f.login.inhibit_delay_max_usec;
        // In microseconds. With a 5 s delay, 3 + 5 = 8 s are spent and 12 of the 20 s are left,
        // which is enough.
        const std::uint64_t spent = kKeyPollS * 1'000'000 + delay;
        const std::uint64_t total = kCountdownS * 1'000'000;
        // The values are unsigned, so a delay beyond the countdown must be caught before
        // subtracting: 30 s gives 33 s spent and 0 left, not a huge number.
        const std::uint64_t left = spent < total ? total - spent : 0;
        out += fmt::format(
            "時間預算    電池板倒數 {} 秒 − 看到電源鍵最多 {} 秒 − 延遲鎖最多 {} 秒"
            "（InhibitDelayMaxSec）= 停止服務與停機還有 {} 秒（至少要 {} 秒）\n",
            kCountdownS, kKeyPollS, seconds_text(delay), seconds_text(left), kHaltAllowanceS);
        // Exactly the allowance still passes: a delay of 7 s leaves 10 s, one of 7.5 s leaves 9.5
        // s and fails. The advice names the same bound, 20 − 3 − 10 = 7.
        if (left < kHaltAllowanceS * 1'000'000)
            not_ready.push_back(
                fmt::format("延遲鎖最多可等 {} 秒，停機只剩 {} 秒：把 logind.conf 的 "
                            "InhibitDelayMaxSec 調到 {} "
                            "秒以下。",
                            seconds_text(delay), seconds_text(left),
                            kCountdownS - kKeyPollS - kHaltAllowanceS));
    } else if (f.login.failure.empty()) {
        out += "時間預算    ？ 不知道 logind 的 InhibitDelayMaxSec\n";
        not_ready.emplace_back("不知道延遲鎖最多會讓關機等多久（讀不到 InhibitDelayMaxUSec）。");
    }

    if (not_ready.empty()) {
        out += "\n結論：關機路徑就緒，倒數開始後系統會在電池板斷電前停機。\n";
        return {out, 0};
    }
    out += "\n結論：關機路徑還沒就緒：\n";
    for (const auto& r : not_ready)
        out += fmt::format("  · {}\n", r);
    return {out, 1};
}

asio::awaitable<DrillReport> run_drill(Proxy& p) {
    auto ex = co_await asio::this_coro::executor;
    DrillFacts f;
    f.health = value_or_default(co_await get_string(p, "Health"));
    // A failed read leaves the level unset, which format_drill words as a service too old to have
    // the property.
    auto level = co_await get_string(p, "WarningLevel");
    if (level) f.warning_level = std::move(level.value());
    const PropMap t = value_or_default(co_await get_dict(p, "Telemetry"));
    if (!t.empty()) {
        f.soc = dict_i32(t, "soc");
        // Only a positive current counts as charging. With no telemetry, the charge stays unset
        // and `charging` false.
        f.charging = dict_i32(t, "current_ma") > 0;
    }
    f.policy = co_await read_policy(p);
    const auto uid = co_await service_uid(p.bus());
    // A uid that could not be found is passed on empty, so the permission becomes unknown while
    // locks and delay limit are still read.
    f.login = co_await ask_login_manager(ex, uid, true);
    co_return format_drill(f);
}

}  // namespace cellprobe
