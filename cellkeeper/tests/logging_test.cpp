#include "logging.hpp"

#include "ck_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ck::log::Clock;
using ck::log::Field;
using ck::log::Level;
using namespace std::chrono_literals;

namespace {

Clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::microseconds tod = {}) {
    using namespace std::chrono;
    return Clock::time_point(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + tod);
}

// A directory of its own for each test, removed afterwards.
struct TempDir : ck_test::TempDir {
    TempDir() : ck_test::TempDir("ck-log") {}
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void make_file(const fs::path& p, std::uintmax_t size) {
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, size);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// Captures one output of the logging set-up. The stream stays open for the life of the
// process because the installed destination keeps writing to it.
struct Capture {
    std::FILE* f = std::tmpfile();
    std::string text() const {
        std::fflush(f);
        std::string s;
        std::rewind(f);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        return s;
    }
};

// The lines of text with their leading timestamps ("2024-05-03T07:04:09.123456Z") cut off.
std::string without_times(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += line.substr(std::min<std::size_t>(line.size(), 27)) + "\n";
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Line format

TEST(LogFormat, PlainLineHasTimestampLevelTargetMessageAndFields) {
    const auto t = utc(2024, 5, 3, 7h + 4min + 9s + 123456us);
    const std::vector<Field> fields{ck::log::kv("dir", "/var/lib/zeva-cellkeeper/logs"),
                                    ck::log::kv("n", 3)};
    EXPECT_EQ(ck::log::format_line(t, Level::Info, "cellkeeper::logging", "訊息", fields, false),
              "2024-05-03T07:04:09.123456Z  INFO cellkeeper::logging: 訊息 "
              "dir=/var/lib/zeva-cellkeeper/logs n=3");
    EXPECT_EQ(ck::log::format_line(t, Level::Error, "cellkeeper", "x", {}, false),
              "2024-05-03T07:04:09.123456Z ERROR cellkeeper: x");
}

TEST(LogFormat, LevelsAreFiveCharactersRightAligned) {
    EXPECT_EQ(ck::log::level_text(Level::Trace), "TRACE");
    EXPECT_EQ(ck::log::level_text(Level::Debug), "DEBUG");
    EXPECT_EQ(ck::log::level_text(Level::Info), " INFO");
    EXPECT_EQ(ck::log::level_text(Level::Warn), " WARN");
    EXPECT_EQ(ck::log::level_text(Level::Error), "ERROR");
}

TEST(LogFormat, ColouredLine) {
    const auto t = utc(2024, 5, 3);
    const std::vector<Field> fields{ck::log::kv("dir", "/d")};
    EXPECT_EQ(ck::log::format_line(t, Level::Warn, "cellkeeper", "m", fields, true),
              "\x1b[2m2024-05-03T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mcellkeeper:\x1b[0m m \x1b[3mdir\x1b[0m=/d");
    const struct {
        Level level;
        const char* colour;
    } colours[] = {{Level::Trace, "\x1b[35m"},
                   {Level::Debug, "\x1b[34m"},
                   {Level::Info, "\x1b[32m"},
                   {Level::Error, "\x1b[31m"}};
    for (const auto& c : colours) {
        EXPECT_NE(ck::log::format_line(t, c.level, "x", "m", {}, true).find(c.colour),
                  std::string::npos);
    }
}

TEST(LogFormat, Timestamps) {
    // Before the epoch the fraction still counts forward from the whole second.
    EXPECT_EQ(ck::log::format_timestamp(Clock::time_point(-1us)), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(ck::log::format_timestamp(utc(2024, 2, 29, 23h + 59min + 59s + 999999us)),
              "2024-02-29T23:59:59.999999Z");
    EXPECT_EQ(ck::log::file_name_for(utc(2024, 5, 3, 23h)), "cellkeeper.log.2024-05-03");
}

TEST(LogFormat, BytesAreBracketedDecimals) {
    const std::uint8_t frame[] = {0xA0, 0x02, 0x05, 0x00, 0xA7};
    EXPECT_EQ(ck::log::format_bytes(frame), "[160, 2, 5, 0, 167]");
    EXPECT_EQ(ck::log::format_bytes({}), "[]");
}

// ---------------------------------------------------------------------------------------------
// Filter

TEST(LogFilter, Grammar) {
    const struct {
        const char* text;
        Level level;
        const char* target;
        bool passes;
    } cases[] = {
        {"", Level::Error, "cellkeeper", true},
        {"", Level::Warn, "cellkeeper", false},
        {",, ,", Level::Warn, "cellkeeper", false},
        {"bogus", Level::Error, "cellkeeper", true},  // no valid directive: ERROR only
        {"bogus", Level::Warn, "cellkeeper", false},
        {"info", Level::Info, "cellkeeper::service", true},
        {"info", Level::Debug, "cellkeeper::service", false},
        {"INFO", Level::Info, "x", true},
        {" debug ", Level::Debug, "x", true},
        {"off", Level::Error, "cellkeeper", false},
        {"trace", Level::Trace, "any", true},
        {"warn,cellkeeper::transport=debug", Level::Debug, "cellkeeper::transport", true},
        {"warn,cellkeeper::transport=debug", Level::Debug, "cellkeeper::service", false},
        {"warn,cellkeeper::transport=debug", Level::Warn, "cellkeeper::service", true},
        // the longest matching prefix wins, whatever the order
        {"cellkeeper::transport=error,cellkeeper=trace", Level::Debug, "cellkeeper::transport",
         false},
        {"cellkeeper=trace,cellkeeper::transport=error", Level::Debug, "cellkeeper::logging", true},
        // prefixes match on module-path boundaries only
        {"cellkeeper=debug", Level::Debug, "cellkeeper", true},
        {"cellkeeper=debug", Level::Debug, "cellkeeper::dbus::server", true},
        {"cellkeeper=debug", Level::Debug, "cellkeeperx", false},
        {"cellkeeper::dbus=off,info", Level::Error, "cellkeeper::dbus::server", false},
        // no directive matches the target: not written
        {"cellkeeper::transport=debug", Level::Error, "cellkeeper::service", false},
        // a later directive for the same target replaces the earlier one
        {"cellkeeper=error,cellkeeper=info", Level::Info, "cellkeeper", true},
        // invalid directives are skipped, the others still apply
        {"info,cellkeeper=loud", Level::Info, "cellkeeper", true},
        {"=debug,info", Level::Debug, "x", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        const auto f = ck::log::Filter::parse(c.text, errors);
        EXPECT_EQ(f.allows(c.level, c.target), c.passes)
            << "text '" << c.text << "' level " << static_cast<int>(c.level) << " target "
            << c.target;
    }
}

TEST(LogFilter, InvalidDirectivesAreReported) {
    std::vector<std::string> errors;
    (void)ck::log::Filter::parse("info,,loud,cellkeeper=loud,=warn,a=b=c", errors);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0],
              "ignoring `loud`: expected a level (trace, debug, info, warn, error, off) or "
              "target=level");
    EXPECT_EQ(errors[1], "ignoring `cellkeeper=loud`: unknown level `loud`");
    EXPECT_EQ(errors[2], "ignoring `=warn`: empty target");
    EXPECT_EQ(errors[3], "ignoring `a=b=c`: unknown level `b=c`");
}

// ---------------------------------------------------------------------------------------------
// Pruning

TEST(LogPrune, KeepsTheSevenNewestAndLeavesOtherFiles) {
    TempDir dir;
    for (int d = 1; d <= 10; ++d) {
        make_file(dir.path() / fmt::format("cellkeeper.log.2024-05-{:02}", d), 1024);
    }
    make_file(dir.path() / "notes.txt", 1024);
    ASSERT_TRUE(ck::log::prune(dir.path()));
    std::set<std::string> expected{"notes.txt"};
    for (int d = 4; d <= 10; ++d)
        expected.insert(fmt::format("cellkeeper.log.2024-05-{:02}", d));
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(LogPrune, KeepsTheTotalSizeUnderEightMebibytes) {
    TempDir dir;
    for (int d = 1; d <= 3; ++d) {
        make_file(dir.path() / fmt::format("cellkeeper.log.2024-05-{:02}", d), 5u << 20);
    }
    ASSERT_TRUE(ck::log::prune(dir.path()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cellkeeper.log.2024-05-03"});

    // Exactly at the limit nothing more goes.
    TempDir exact;
    make_file(exact.path() / "cellkeeper.log.2024-05-01", 4u << 20);
    make_file(exact.path() / "cellkeeper.log.2024-05-02", 4u << 20);
    ASSERT_TRUE(ck::log::prune(exact.path()));
    EXPECT_EQ(names_in(exact.path()).size(), 2u);
}

TEST(LogPrune, UndeletableEntryStillCountsAsRemoved) {
    TempDir dir;
    // A non-empty directory with a matching name cannot be deleted as a file.
    fs::create_directory(dir.path() / "cellkeeper.log.2024-05-01");
    make_file(dir.path() / "cellkeeper.log.2024-05-01" / "inner", 10);
    for (int d = 2; d <= 8; ++d) {
        make_file(dir.path() / fmt::format("cellkeeper.log.2024-05-{:02}", d), 10);
    }
    ASSERT_TRUE(ck::log::prune(dir.path()));
    // 8 entries, the first could not be deleted: the other seven all stay.
    EXPECT_EQ(names_in(dir.path()).size(), 8u);
}

TEST(LogPrune, UnlistableDirectoryIsSkipped) {
    TempDir dir;
    EXPECT_FALSE(ck::log::prune(dir.path() / "missing"));
}

// ---------------------------------------------------------------------------------------------
// File writer

// A clock the test moves by hand, read by the writer's worker thread.
struct ManualClock {
    std::atomic<Clock::rep> now{};
    void set(Clock::time_point t) { now = t.time_since_epoch().count(); }
    ck::log::FileWriter::ClockFn fn() {
        return [this] { return Clock::time_point(Clock::duration(now.load())); };
    }
};

TEST(LogFileWriter, AppendsAndRotatesAtUtcMidnight) {
    TempDir dir;
    { std::ofstream(dir.path() / "cellkeeper.log.2024-05-03") << "earlier\n"; }
    ManualClock clock;
    clock.set(utc(2024, 5, 3, 23h + 59min + 59s));
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error, clock.fn());
    ASSERT_TRUE(w) << error;
    EXPECT_TRUE(w->push("before midnight"));
    w->flush();
    clock.set(utc(2024, 5, 4, 1us));
    EXPECT_TRUE(w->push("after midnight"));
    w->stop();
    EXPECT_FALSE(w->push("after stop"));
    EXPECT_EQ(read_file(dir.path() / "cellkeeper.log.2024-05-03"), "earlier\nbefore midnight\n");
    EXPECT_EQ(read_file(dir.path() / "cellkeeper.log.2024-05-04"), "after midnight\n");
}

TEST(LogFileWriter, OpenFailureIsReported) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(ck::log::FileWriter::open(dir.path() / "missing", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(LogFileWriter, FullQueueDropsWithoutBlocking) {
    TempDir dir;
    // The worker's clock blocks from its second call on, so the worker holds one line while the
    // queue fills up behind it.
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool released = false;
    auto clock = [&] {
        std::unique_lock lk(mu);
        if (++calls > 1) {
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
        }
        return utc(2024, 5, 3);
    };
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error, clock, 4);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->push("line 0"));
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return calls > 1; });
    }
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(w->push(fmt::format("line {}", i)));
    EXPECT_FALSE(w->push("line 5"));
    EXPECT_FALSE(w->push("line 6"));
    {
        std::lock_guard lk(mu);
        released = true;
    }
    cv.notify_all();
    w->flush();
    EXPECT_EQ(read_file(dir.path() / "cellkeeper.log.2024-05-03"),
              "line 0\nline 1\nline 2\nline 3\nline 4\n");
    // Room again once the worker caught up.
    EXPECT_TRUE(w->push("line 7"));
}

// ---------------------------------------------------------------------------------------------
// Set-up

TEST(LogSetup, UnusableDirectoryLogsToStandardOutputOnly) {
    TempDir dir;
    make_file(dir.path() / "plain", 1);
    Capture out, err;
    ck::log::Options o;
    o.colour = false;
    o.dir = dir.path() / "plain" / "logs";
    o.filter = "warn";
    o.out = out.f;
    o.err = err.f;
    {
        auto guard = ck::log::setup(o);
        ck::log::flush();
    }
    const auto text = out.text();
    EXPECT_NE(text.find(fmt::format(" WARN cellkeeper::logging: 無法建立日誌目錄，只寫 stdout "
                                    "dir={} error=Not a directory (os error 20)\n",
                                    o.dir.string())),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain"});
}

TEST(LogSetup, WarningIsHiddenWithoutFilter) {
    TempDir dir;
    make_file(dir.path() / "plain", 1);
    Capture out, err;
    ck::log::Options o;
    o.dir = dir.path() / "plain" / "logs";
    o.filter = "";
    o.out = out.f;
    o.err = err.f;
    auto guard = ck::log::setup(o);
    CK_LOG(Level::Warn, "cellkeeper", "hidden");
    CK_LOG(Level::Error, "cellkeeper", "shown");
    EXPECT_FALSE(ck::log::enabled(Level::Warn, "cellkeeper"));
    const auto text = out.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST(LogSetup, FileGetsPlainLinesWhileStandardOutputIsColoured) {
    TempDir dir;
    const auto logs = dir.path() / "a" / "b";
    fs::create_directories(logs);
    for (int d = 1; d <= 10; ++d) {
        make_file(logs / fmt::format("cellkeeper.log.2024-05-{:02}", d), 1024);
    }
    make_file(logs / "notes.txt", 1024);

    Capture out, err;
    ManualClock clock;
    clock.set(utc(2024, 5, 11, 8h));
    ck::log::Options o;
    o.colour = true;
    o.dir = logs;
    o.filter = "info,nonsense";
    o.out = out.f;
    o.err = err.f;
    o.clock = clock.fn();
    {
        auto guard = ck::log::setup(o);
        const std::uint8_t frame[] = {160, 2};
        CK_LOG(Level::Info, "cellkeeper", "測試", ck::log::kv("baud", 115200),
               ck::log::bytes("frame", frame));
        CK_LOG(Level::Debug, "cellkeeper", "too detailed");
    }  // dropping the guard writes out the queue

    std::set<std::string> expected{"notes.txt", "cellkeeper.log.2024-05-11"};
    for (int d = 4; d <= 10; ++d)
        expected.insert(fmt::format("cellkeeper.log.2024-05-{:02}", d));
    EXPECT_EQ(names_in(logs), expected);

    const auto file = read_file(logs / "cellkeeper.log.2024-05-11");
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_NE(file.find(fmt::format("  INFO cellkeeper::logging: 日誌同時寫入檔案（重開機後仍可查）"
                                    " dir={}\n",
                                    logs.string())),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("  INFO cellkeeper: 測試 baud=115200 frame=[160, 2]\n"), std::string::npos)
        << file;
    EXPECT_EQ(file.find("too detailed"), std::string::npos);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);

    const auto stdout_text = out.text();
    EXPECT_NE(stdout_text.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    EXPECT_NE(stdout_text.find("測試"), std::string::npos);

    // The invalid directive is reported once per output.
    const std::string line =
        "ignoring `nonsense`: expected a level (trace, debug, info, warn, error, off) or "
        "target=level\n";
    EXPECT_EQ(err.text(), line + line);
}

// The journal's stream is recognised by the device and inode of the descriptor, as systemd
// passes them in JOURNAL_STREAM; a pipe stands in for the journal's socket.
TEST(LogJournal, StreamIsRecognisedByDeviceAndInode) {
    int journal[2], other[2];
    ASSERT_EQ(::pipe(journal), 0);
    ASSERT_EQ(::pipe(other), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(journal[1], &st), 0);
    const std::string named = fmt::format("{}:{}", st.st_dev, st.st_ino);
    const struct {
        std::string value;
        int fd;
        bool expected;
    } cases[] = {
        {named, journal[1], true},
        {named, other[1], false},
        {fmt::format("{}:{}", st.st_dev, st.st_ino + 1), journal[1], false},
        {fmt::format("{}:{}", st.st_dev + 1, st.st_ino), journal[1], false},
        {"", journal[1], false},
        {fmt::format("{}", st.st_dev), journal[1], false},
        {fmt::format("{}:", st.st_dev), journal[1], false},
        {fmt::format(":{}", st.st_ino), journal[1], false},
        {fmt::format("{}:{}:", st.st_dev, st.st_ino), journal[1], false},
        {fmt::format("+{}:{}", st.st_dev, st.st_ino), journal[1], false},
        {fmt::format(" {}:{}", st.st_dev, st.st_ino), journal[1], false},
        {named, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ck::log::is_journal_stream(c.value.c_str(), c.fd), c.expected);
    }
    EXPECT_FALSE(ck::log::is_journal_stream(nullptr, journal[1]));
    for (int fd : {journal[0], journal[1], other[0], other[1]})
        ::close(fd);
}

// Each standard-output line starts with its priority for journald; the file keeps the line.
TEST(LogJournal, StandardOutputLinesCarryTheirPriority) {
    TempDir dir;
    Capture out, err;
    ck::log::Options o;
    o.colour = true;
    o.dir = dir.path();
    o.filter = "trace";
    o.out = out.f;
    o.err = err.f;
    o.journal_priority = true;
    {
        auto guard = ck::log::setup(o);
        CK_LOG(Level::Trace, "cellkeeper", "t");
        CK_LOG(Level::Debug, "cellkeeper", "d");
        CK_LOG(Level::Warn, "cellkeeper", "w");
        CK_LOG(Level::Error, "cellkeeper", "e");
    }
    std::vector<std::string> prefixes;
    std::istringstream in(out.text());
    for (std::string line; std::getline(in, line);) {
        prefixes.push_back(line.substr(0, 3));
        EXPECT_EQ(line.substr(3, 4), "[2m") << line;  // the line itself follows unchanged
    }
    EXPECT_EQ(prefixes, (std::vector<std::string>{"<6>", "<7>", "<7>", "<4>", "<3>"}));

    std::string file;
    for (const auto& e : fs::directory_iterator(dir.path()))
        file += read_file(e.path());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5) << file;
    EXPECT_EQ(file.find('<'), std::string::npos) << file;
}

TEST(LogSetup, EnvironmentSettings) {
    const struct {
        const char* no_color;
        const char* dir;
        bool colour;
        std::string expected_dir;
    } cases[] = {
        {nullptr, nullptr, true, "/var/lib/zeva-cellkeeper/logs"},
        {"", "", true, ""},
        {"1", "/tmp/x", false, "/tmp/x"},
        {nullptr, "/tmp/\xff", true, "/var/lib/zeva-cellkeeper/logs"},  // not valid text
    };
    for (const auto& c : cases) {
        if (c.no_color) {
            ::setenv("NO_COLOR", c.no_color, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        if (c.dir) {
            ::setenv("BMS_LOG_DIR", c.dir, 1);
        } else {
            ::unsetenv("BMS_LOG_DIR");
        }
        const auto o = ck::log::options_from_env();
        EXPECT_EQ(o.colour, c.colour);
        EXPECT_EQ(o.dir.string(), c.expected_dir);
    }
    ::unsetenv("NO_COLOR");
    ::unsetenv("BMS_LOG_DIR");
}

TEST(LogSetup, UnopenableFileLeavesStandardOutputOnly) {
    // Each way the day's file cannot be opened in a directory that exists.
    const struct {
        const char* what;
        void (*make)(const fs::path& dir);
        const char* error;
    } cases[] = {
        {"name taken by a directory",
         [](const fs::path& dir) { fs::create_directory(dir / "cellkeeper.log.2024-05-03"); },
         "Is a directory (os error 21)"},
        {"name is a link into a missing directory",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "gone" / "x", dir / "cellkeeper.log.2024-05-03");
         },
         "No such file or directory (os error 2)"},
        {"name is a link to a directory",
         [](const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", dir / "cellkeeper.log.2024-05-03");
         },
         "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path());
        const auto before = names_in(dir.path());
        Capture out, err;
        ManualClock clock;
        clock.set(utc(2024, 5, 3));
        ck::log::Options o;
        o.colour = false;
        o.dir = dir.path();
        o.filter = "info";
        o.out = out.f;
        o.err = err.f;
        o.clock = clock.fn();
        {
            auto guard = ck::log::setup(o);
            CK_LOG(Level::Info, "cellkeeper", "still logging");
        }
        EXPECT_EQ(without_times(out.text()),
                  fmt::format("  WARN cellkeeper::logging: 無法建立日誌目錄，只寫 stdout dir={} "
                              "error={}\n"
                              "  INFO cellkeeper: still logging\n",
                              dir.path().string(), c.error));
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

TEST(LogSetup, FailedStandardOutputDoesNotStopTheFile) {
    TempDir dir;
    std::FILE* full = std::fopen("/dev/full", "we");  // kept open: the destination outlives it
    ASSERT_NE(full, nullptr);
    Capture err;
    ManualClock clock;
    clock.set(utc(2024, 5, 3));
    ck::log::Options o;
    o.colour = false;
    o.dir = dir.path();
    o.filter = "info";
    o.out = full;
    o.err = err.f;
    o.clock = clock.fn();
    {
        auto guard = ck::log::setup(o);
        for (int i = 0; i < 3; ++i)
            CK_LOG(Level::Info, "cellkeeper", "line", ck::log::kv("n", i));
    }
    const auto file = read_file(dir.path() / "cellkeeper.log.2024-05-03");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;
    EXPECT_NE(file.find("INFO cellkeeper: line n=2\n"), std::string::npos) << file;
}

// Failures that the writer passes to its callback.
struct Failures {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    ck::log::FileWriter::FailureFn fn() {
        return [this](const std::string& file, const std::string& error) {
            std::lock_guard lk(mu);
            seen.emplace_back(file, error);
        };
    }
    std::vector<std::pair<std::string, std::string>> get() {
        std::lock_guard lk(mu);
        return seen;
    }
};

TEST(LogFileWriter, WriteFailureIsReportedOncePerEpisode) {
    TempDir dir;
    // Days whose file is /dev/full take no line at all; the others are ordinary files.
    const auto full_day = [&](int d) {
        fs::create_symlink("/dev/full",
                           dir.path() / fmt::format("cellkeeper.log.2024-05-{:02}", d));
    };
    full_day(3);
    full_day(5);
    ManualClock clock;
    clock.set(utc(2024, 5, 3));
    Failures failures;
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error, clock.fn(), 16, failures.fn());
    ASSERT_TRUE(w) << error;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(w->push(fmt::format("lost {}", i)));
    w->flush();
    const auto day3 = (dir.path() / "cellkeeper.log.2024-05-03").string();
    const std::vector<std::pair<std::string, std::string>> once{
        {day3, "No space left on device (os error 28)"}};
    EXPECT_EQ(failures.get(), once);

    clock.set(utc(2024, 5, 4));
    EXPECT_TRUE(w->push("kept 1"));
    EXPECT_TRUE(w->push("kept 2"));
    w->flush();
    EXPECT_EQ(failures.get(), once);

    clock.set(utc(2024, 5, 5));
    EXPECT_TRUE(w->push("lost again"));
    EXPECT_TRUE(w->push("lost again"));
    w->stop();
    const auto seen = failures.get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, (dir.path() / "cellkeeper.log.2024-05-05").string());
    EXPECT_EQ(read_file(dir.path() / "cellkeeper.log.2024-05-04"), "kept 1\nkept 2\n");
}

// ---------------------------------------------------------------------------------------------
// Lines that must survive a power loss

TEST(LogSyncPacer, AtOnceWhenIdleThenAtMostOncePerInterval) {
    using namespace std::chrono;
    using T = ck::log::SyncPacer::TimePoint;
    ck::log::SyncPacer p(10s);
    const T t0 = T{} + 1h;
    EXPECT_FALSE(p.due(t0));
    EXPECT_EQ(p.next(), std::nullopt);

    p.request();  // the first warning of the run goes to storage at once
    EXPECT_TRUE(p.due(t0));
    p.synced(t0);
    EXPECT_EQ(p.next(), std::nullopt);

    // A flood 1 s later: one sync when the interval is over, however many lines asked.
    for (int i = 0; i < 1000; ++i)
        p.request();
    EXPECT_FALSE(p.due(t0 + 1s));
    EXPECT_EQ(p.next(), t0 + 10s);
    EXPECT_FALSE(p.due(t0 + 9999ms));
    EXPECT_TRUE(p.due(t0 + 10s));
    p.synced(t0 + 10s);
    EXPECT_FALSE(p.due(t0 + 10s));

    // After a quiet stretch a warning is synced at once again.
    p.request();
    EXPECT_TRUE(p.due(t0 + 25s));
}

// Syncs that the writer makes, with the file's size at each.
struct Syncs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<off_t> sizes;
    ck::log::FileWriter::SyncFn fn() {
        return [this](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            std::lock_guard lk(mu);
            sizes.push_back(st.st_size);
            cv.notify_all();
        };
    }
    std::vector<off_t> get() {
        std::lock_guard lk(mu);
        return sizes;
    }
    bool wait_for_count(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return sizes.size() >= n; });
    }
};

TEST(LogFileWriter, SyncedLinesReachStorageAtOnceThenPaced) {
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2024, 5, 3));
    Syncs syncs;
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error, clock.fn(), 16000, {}, syncs.fn(),
                                       std::chrono::hours(1));
    ASSERT_TRUE(w) << error;
    EXPECT_TRUE(w->push("info"));
    w->flush();
    EXPECT_TRUE(syncs.get().empty()) << "a plain line was synced";

    EXPECT_TRUE(w->push("warn", true));
    w->flush();
    // Synced right after it was written: the file held both lines.
    EXPECT_EQ(syncs.get(), std::vector<off_t>{10});

    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(w->push("flood", true));
    w->flush();
    EXPECT_EQ(syncs.get().size(), 1u) << "a flood synced more than once per interval";

    // Stopping puts the rest on storage.
    w->stop();
    const auto sizes = syncs.get();
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1], off_t(10 + 1000 * 6));
}

TEST(LogFileWriter, PendingSyncIsMadeWithoutFurtherLines) {
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2024, 5, 3));
    Syncs syncs;
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error, clock.fn(), 16, {}, syncs.fn(),
                                       std::chrono::milliseconds(20));
    ASSERT_TRUE(w) << error;
    EXPECT_TRUE(w->push("first", true));
    EXPECT_TRUE(w->push("second", true));  // within the interval: deferred
    w->flush();
    // Nothing else is pushed: the worker wakes by itself for the deferred sync.
    ASSERT_TRUE(syncs.wait_for_count(2)) << "the deferred sync never came";
    EXPECT_EQ(syncs.get().back(), off_t(13));
    w->stop();
}
