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
    auto w = ck::log::FileWriter::open(dir.path(), error, {.clock = clock.fn()});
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
    auto w = ck::log::FileWriter::open(dir.path(), error, {.clock = clock, .capacity = 4});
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
    auto w = ck::log::FileWriter::open(
        dir.path(), error, {.clock = clock.fn(), .capacity = 16, .on_failure = failures.fn()});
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
    auto w = ck::log::FileWriter::open(
        dir.path(), error,
        {.clock = clock.fn(), .sync = syncs.fn(), .sync_interval = std::chrono::hours(1)});
    ASSERT_TRUE(w) << error;
    EXPECT_TRUE(w->push("info"));
    w->flush();
    EXPECT_TRUE(syncs.get().empty()) << "a plain line was synced";

    EXPECT_TRUE(w->push("warn", true));
    w->flush();
    // Synced right after it was written: the file held both lines.
    EXPECT_EQ(syncs.get(), std::vector<off_t>{10});

    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(w->push(fmt::format("flood {:03}", i), true));
    w->flush();
    EXPECT_EQ(syncs.get().size(), 1u) << "a flood synced more than once per interval";

    // Stopping puts the rest on storage.
    w->stop();
    const auto sizes = syncs.get();
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1], off_t(10 + 1000 * 10));
}

TEST(LogFileWriter, PendingSyncIsMadeWithoutFurtherLines) {
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2024, 5, 3));
    Syncs syncs;
    std::string error;
    auto w = ck::log::FileWriter::open(dir.path(), error,
                                       {.clock = clock.fn(),
                                        .capacity = 16,
                                        .sync = syncs.fn(),
                                        .sync_interval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(w) << error;
    EXPECT_TRUE(w->push("first", true));
    EXPECT_TRUE(w->push("second", true));  // within the interval: deferred
    w->flush();
    // Nothing else is pushed: the worker wakes by itself for the deferred sync.
    ASSERT_TRUE(syncs.wait_for_count(2)) << "the deferred sync never came";
    EXPECT_EQ(syncs.get().back(), off_t(13));
    w->stop();
}

// ---------------------------------------------------------------------------------------------
// Repeats folded into a count

TEST(LogRepeats, FoldedIntoCountsOnSimulatedTime) {
    using T = ck::log::RepeatFolder::TimePoint;
    using Line = ck::log::RepeatFolder::Line;
    // A step is a line at a time in ms ("T" followed by the text after its time stamp, the
    // first four characters standing for the stamp), or a tick, or the end.
    const struct {
        const char* what;
        std::vector<std::pair<int, std::string>> steps;
        std::vector<std::string> written;
    } cases[] = {
        {"a different line ends the run",
         {{0, "0000 W t: a"}, {1, "0001 W t: a"}, {2, "0002 W t: a"}, {3, "0003 W t: b"}},
         {"0000 W t: a", "0002 W t: … 上一行又重複了 2 次", "0003 W t: b"}},
        {"level, target and fields count, the time does not",
         {{0, "0000 W t: a"},
          {1, "0001 I t: a"},
          {2, "0002 I u: a"},
          {3, "0003 I u: a x=1"},
          {4, "0004 I u: a x=1"}},
         {"0000 W t: a", "0001 I t: a", "0002 I u: a", "0003 I u: a x=1"}},
        {"a repeat after the window is written and starts a new run",
         {{0, "0000 W t: a"},
          {9999, "9999 W t: a"},
          {10000, "AAAA W t: a"},
          {10001, "BBBB W t: a"}},
         {"0000 W t: a", "9999 W t: … 上一行又重複了 1 次", "AAAA W t: a"}},
        {"a lone repeat after the window is just written",
         {{0, "0000 W t: a"}, {20000, "0020 W t: a"}},
         {"0000 W t: a", "0020 W t: a"}},
        {"the window's end writes the count with no further line",
         {{0, "0000 W t: a"}, {5, "0005 W t: a"}, {-9999, "tick"}, {-10000, "tick"}},
         {"0000 W t: a", "0005 W t: … 上一行又重複了 1 次"}},
        {"after the count the next repeat is written again",
         {{0, "0000 W t: a"}, {5, "0005 W t: a"}, {-10000, "tick"}, {10001, "0010 W t: a"}},
         {"0000 W t: a", "0005 W t: … 上一行又重複了 1 次", "0010 W t: a"}},
        {"the end writes the count",
         {{0, "0000 W t: a"}, {1, "0001 W t: a"}, {0, "end"}},
         {"0000 W t: a", "0001 W t: … 上一行又重複了 1 次"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ck::log::RepeatFolder f(10s);
        std::vector<Line> out;
        for (const auto& [ms, text] : c.steps) {
            const T at = T{} + 1h + std::chrono::milliseconds(ms < 0 ? -ms : ms);
            if (text == "tick") {
                f.tick(at, out);
            } else if (text == "end") {
                f.end(out);
            } else {
                f.take(Line{text, false, 4, text.find(": ") + 2}, at, out);
            }
        }
        std::vector<std::string> written;
        for (const auto& l : out)
            written.push_back(l.text);
        EXPECT_EQ(written, c.written);
    }

    // A window of zero folds nothing; a count asks for storage when a line it counts did.
    ck::log::RepeatFolder none(0s);
    std::vector<Line> out;
    none.take(Line{"0000 W t: a", true, 4, 10}, T{}, out);
    none.take(Line{"0000 W t: a", true, 4, 10}, T{}, out);
    EXPECT_EQ(out.size(), 2u);
    ck::log::RepeatFolder f(10s);
    out.clear();
    f.take(Line{"0000 I t: a", false, 4, 10}, T{}, out);
    f.take(Line{"0000 I t: a", false, 4, 10}, T{}, out);
    f.take(Line{"0000 I t: a", true, 4, 10}, T{}, out);
    EXPECT_EQ(f.next(), T{} + 10s);
    f.end(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].sync);
    EXPECT_TRUE(out[1].count);
    EXPECT_EQ(f.next(), std::nullopt);
}

// A steady clock the test moves by hand; read by push() on the test's thread.
struct ManualSteady {
    std::atomic<std::chrono::steady_clock::rep> now{};
    void set(std::chrono::steady_clock::duration d) { now = d.count(); }
    ck::log::FileWriter::SteadyFn fn() {
        return [this] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(now.load()));
        };
    }
};

// The lease-expiry flood of a client that asks for 0 ms leases in a loop (about 770 a second),
// for a simulated minute: a handful of lines, and every expiry accounted for.
TEST(LogRepeats, FloodOfOneLineWritesBoundedBytes) {
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2024, 5, 3, 7h));
    ManualSteady steady;
    std::string error;
    auto w = ck::log::FileWriter::open(
        dir.path(), error, {.clock = clock.fn(), .steady = steady.fn(), .sync = [](int) {}});
    ASSERT_TRUE(w) << error;
    const std::vector<Field> fields{ck::log::kv("client", ":1.5")};
    const std::string message = "租期到期，服務端已強制關閉面板電源";
    constexpr auto kStep = 1300us;
    constexpr int kLines = 60s / kStep;
    for (int i = 0; i < kLines; ++i) {
        steady.set(i * kStep);
        const auto line = ck::log::format_line(utc(2024, 5, 3, 7h + i * kStep), Level::Warn,
                                               "cellkeeper::service", message, fields, false);
        ASSERT_TRUE(w->push(line, true, 27, line.find(": ") + 2));
    }
    w->stop();

    const auto text = read_file(dir.path() / "cellkeeper.log.2024-05-03");
    EXPECT_LT(text.size(), 2000u) << text;
    // One written line and one count per 10 s window; written plus counted is every line.
    std::istringstream in(text);
    int written = 0, counts = 0;
    long long counted = 0;
    for (std::string line; std::getline(in, line);) {
        const auto count = line.find("… 上一行又重複了 ");
        if (count == std::string::npos) {
            EXPECT_NE(line.find("WARN cellkeeper::service: " + message + " client=:1.5"),
                      std::string::npos)
                << line;
            ++written;
        } else {
            EXPECT_EQ(line.substr(27, 28), "  WARN cellkeeper::service: ") << line;
            counted += std::stoll(line.substr(count + std::string("… 上一行又重複了 ").size()));
            ++counts;
        }
    }
    EXPECT_EQ(written, 6);
    EXPECT_EQ(counts, 6);
    EXPECT_EQ(written + counted, kLines);
}

// ---------------------------------------------------------------------------------------------
// Size rotation

// The log files of dir in name order, with the total of their sizes.
std::vector<std::string> log_files(const fs::path& dir, std::uintmax_t& total) {
    std::vector<std::string> names;
    total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (!name.starts_with("cellkeeper.log")) continue;
        names.push_back(name);
        total += fs::file_size(e.path());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LogFileWriter, SizeRotationKeepsTheDirectoryUnderTheBound) {
    TempDir dir;
    make_file(dir.path() / "cellkeeper.log.2024-05-01", 1500);  // an old day, too large now
    make_file(dir.path() / "notes.txt", 5000);  // not ours: neither counted nor pruned
    ManualClock clock;
    clock.set(utc(2024, 5, 3, 7h));
    std::string error;
    auto w = ck::log::FileWriter::open(
        dir.path(), error, {.clock = clock.fn(), .max_file_bytes = 1000, .max_total_bytes = 4000});
    ASSERT_TRUE(w) << error;
    std::uintmax_t total = 0;
    // Each line comes twice: its count follows it in the same file.
    const auto pair = [](int i) {
        return fmt::format("line {:03} of the flood\n… 上一行又重複了 1 次\n", i);
    };
    for (int i = 0; i < 300; ++i) {
        if (i == 270) clock.set(utc(2024, 5, 4, 1h));  // the next day's first piece
        ASSERT_TRUE(w->push(fmt::format("line {:03} of the flood", i)));
        ASSERT_TRUE(w->push(fmt::format("line {:03} of the flood", i)));
        w->flush();
        (void)log_files(dir.path(), total);
        ASSERT_LE(total, 4000u) << "after line " << i;
    }
    w->stop();
    const auto names = log_files(dir.path(), total);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "cellkeeper.log.2024-05-03.000014", "cellkeeper.log.2024-05-03.000015",
                         "cellkeeper.log.2024-05-04", "cellkeeper.log.2024-05-04.000001"}));
    // Read in name order, the files hold the newest lines in the order written, none missing.
    std::string all;
    for (const auto& n : names) {
        const auto text = read_file(dir.path() / n);
        EXPECT_TRUE(text.starts_with("line ")) << n;
        all += text;
    }
    std::string expected;
    for (int i = 300 - static_cast<int>(std::count(all.begin(), all.end(), '\n')) / 2; i < 300; ++i)
        expected += pair(i);
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
}

TEST(LogFileWriter, StartsInTheDaysNewestPieceOrTheOneAfterIt) {
    const struct {
        const char* what;
        std::vector<std::pair<const char*, std::uintmax_t>> files;
        const char* opened;
    } cases[] = {
        {"a file named before pieces existed",
         {{"cellkeeper.log.2024-05-03", 10}},
         "cellkeeper.log.2024-05-03"},
        {"the newest piece goes on",
         {{"cellkeeper.log.2024-05-03", 1000}, {"cellkeeper.log.2024-05-03.000004", 10}},
         "cellkeeper.log.2024-05-03.000004"},
        {"a full file is left for the next piece",
         {{"cellkeeper.log.2024-05-03", 1000}},
         "cellkeeper.log.2024-05-03.000001"},
        {"other days and other names do not count",
         {{"cellkeeper.log.2024-05-02.000009", 10},
          {"cellkeeper.log.2024-05-03.9", 10},
          {"cellkeeper.log.2024-05-03.000000", 10}},
         "cellkeeper.log.2024-05-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, size] : c.files)
            make_file(dir.path() / name, size);
        ManualClock clock;
        clock.set(utc(2024, 5, 3, 7h));
        std::string error;
        auto w = ck::log::FileWriter::open(dir.path(), error,
                                           {.clock = clock.fn(), .max_file_bytes = 1000});
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->push("new"));
        w->stop();
        EXPECT_TRUE(read_file(dir.path() / c.opened).ends_with("new\n"));
    }
}
