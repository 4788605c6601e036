// Structured logging of the battery service.
//
// One line per event, to standard output (coloured unless NO_COLOR is non-empty) and to the
// daily file cellkeeper.log.YYYY-MM-DD in BMS_LOG_DIR, written by one worker thread behind a
// bounded queue. The filter comes from CELLKEEPER_LOG ("info", "warn,cellkeeper::transport=debug").
//
// The log directory stays within kMaxTotalBytes while the service runs: a day's file that would
// grow past kMaxFileBytes goes on in a new piece (cellkeeper.log.YYYY-MM-DD.000001, .000002, ...;
// names sort in the order written), and each new file deletes the oldest ones. In the file, an
// event repeated with the same level, target, message and fields is written once and then
// counted; the count follows as "… 上一行又重複了 N 次" (see RepeatFolder). Standard output
// gets every line.
//
//   CK_LOG(ck::log::Level::Info, "cellkeeper", "ZEVA BMS 服務啟動",
//          ck::log::kv("uart", cfg.uart), ck::log::kv("baud", cfg.baud));
//
// CK_LOG formats its fields only when the level passes for the target. Nothing is written
// before setup() has installed the outputs.
//
// Line format (both outputs):
//   2024-05-03T07:04:09.123456Z  INFO cellkeeper::logging: message name=value name=value
//
// When standard output is the journal's stream (JOURNAL_STREAM holds its device and inode, as
// systemd sets it), each of its lines starts with the event's syslog priority, "<3>" ERROR,
// "<4>" WARN, "<6>" INFO, "<7>" DEBUG and TRACE, which journald takes off and stores as the
// entry's priority; the file and any other standard output get the lines without it.
//
// Filter grammar (CELLKEEPER_LOG): comma-separated directives; surrounding blanks are trimmed
// and empty items ignored. A directive is either a level (trace, debug, info, warn, error, off;
// any letter case), which applies to every target, or "prefix=level", which applies to the
// targets inside that module path. A prefix matches a target equal to it or starting with it
// followed by "::" ("cellkeeper" matches "cellkeeper::transport" but not "cellkeeperx"). The
// longest matching prefix decides; a bare level counts as the shortest; among equal prefixes the
// later directive wins. An event whose target no directive matches is not written. With no valid
// directive at all, only ERROR events pass. An invalid directive is skipped and reported on
// standard error as "ignoring `<directive>`: <reason>", once per output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace ck::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string_view name;
    std::string value;
};

template <class T>
Field kv(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return {name, value ? "true" : "false"};
    } else {
        return {name, fmt::format("{}", value)};
    }
}

// Bytes as a bracketed list of decimal numbers: [160, 2, 5, 0, 167].
std::string format_bytes(std::span<const std::uint8_t> bytes);
inline Field bytes(std::string_view name, std::span<const std::uint8_t> b) {
    return {name, format_bytes(b)};
}

// True when an event of this level and target passes at least one output's filter.
bool enabled(Level level, std::string_view target);

// Writes one event to every output whose filter lets it pass.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Writes out everything queued for the file and flushes both outputs. Safe to call before an
// abrupt exit; a no-op before set-up.
void flush();

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kDefaultDir = "/var/lib/zeva-cellkeeper/logs";
inline constexpr std::string_view kFilePrefix = "cellkeeper.log";
inline constexpr std::size_t kMaxFiles = 7;
inline constexpr std::uintmax_t kMaxTotalBytes = 8388608;
inline constexpr std::uintmax_t kMaxFileBytes = 1048576;  // one piece of a day's file
inline constexpr std::chrono::milliseconds kFoldWindow{10000};
inline constexpr std::size_t kQueueCapacity = 128000;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// The syslog priority prefix of a level: "<7>" TRACE and DEBUG, "<6>" INFO, "<4>" WARN, "<3>"
// ERROR.
std::string_view syslog_prefix(Level level);

// True when `journal_stream` (the value of JOURNAL_STREAM, "DEV:INO" in decimal) names the
// file that `fd` refers to; false for a missing or malformed value or another file.
bool is_journal_stream(const char* journal_stream, int fd);

// RFC 3339 UTC with microseconds and "Z", or "<unknown time>" when it cannot be formatted.
std::string format_timestamp(Clock::time_point t);

// "cellkeeper.log.YYYY-MM-DD" for the UTC date of t, "cellkeeper.log.YYYY-MM-DD.NNNNNN" (six
// digits) for its later pieces.
std::string file_name_for(Clock::time_point t, unsigned piece = 0);
inline constexpr unsigned kMaxPiece = 999999;

// One complete line without the trailing newline.
std::string format_line(Clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

// Filter of one output; see the grammar at the top of this file.
class Filter {
  public:
    // Parses the directives; one "ignoring `<directive>`: <reason>" text per invalid one is
    // appended to errors.
    static Filter parse(std::string_view text, std::vector<std::string>& errors);

    bool allows(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::optional<std::string> target;  // nullopt: every target
        int min_level;                      // a Level value, or 5 for off
    };
    std::vector<Directive> directives_;
};

// Start-up pruning: of the entries whose name starts with "cellkeeper.log" (sorted by path,
// oldest first), deletes the first ones until at most max_files remain and their total size is at
// most max_bytes. Failed deletions count as done. Returns false when dir cannot be listed. The
// file writer prunes the same way, leaving out its open file (`keep`), whenever it opens a file.
bool prune(const std::filesystem::path& dir, std::size_t max_files = kMaxFiles,
           std::uintmax_t max_bytes = kMaxTotalBytes, const std::filesystem::path& keep = {});

// When the file writer puts its file on storage (fdatasync) for lines that must survive a power
// loss (WARN and ERROR: the board's shutdown request, a lease ended by force, a failed switch-
// off): at once when the last sync is at least `interval` old, otherwise once when the interval
// has passed, however many such lines came meanwhile. A flood of warnings so costs at most one
// sync per interval, and a line asking for one waits at most an interval. Pure: `now` is given.
class SyncPacer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit SyncPacer(std::chrono::milliseconds interval) : interval_(interval) {}

    // A line that must reach storage has been written.
    void request() { pending_ = true; }
    // True when a sync is to be made now.
    bool due(TimePoint now) const { return pending_ && (!last_ || now - *last_ >= interval_); }
    // The sync was made (or attempted) at `now`.
    void synced(TimePoint now) {
        pending_ = false;
        last_ = now;
    }
    // When a pending sync falls due; nullopt with nothing pending.
    std::optional<TimePoint> next() const {
        if (!pending_) return std::nullopt;
        return last_ ? *last_ + interval_ : TimePoint{};
    }

  private:
    std::chrono::milliseconds interval_;
    bool pending_ = false;
    std::optional<TimePoint> last_;
};

inline constexpr std::chrono::milliseconds kSyncInterval{10000};

// Folding of repeated lines in the log file. A line is its text, of which the first `stamp`
// bytes are its time and the first `head` bytes its time, level and target ("...Z  WARN
// cellkeeper::service: "); two lines are the same when their texts after the time are equal.
//
// The first line of a run is written. Its repeats that come less than `window` after it are
// counted instead; the count is written as the line "<head of the last repeat>… 上一行又重複了
// N 次" (a line of its own, right after the line it counts, with the time, level and target of
// the last repeat) when a different line comes, when a repeat comes at or after the window
// (that repeat is then written and starts a new run), when the window ends with no further line
// (next() tells when), or on end(). A flood of one line so costs two lines per window. The count
// asks for storage (sync) when one of the lines it counts did. A window of zero folds nothing.
// Pure: times are given.
class RepeatFolder {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Line {
        std::string text;
        bool sync = false;
        std::size_t stamp = 0;
        std::size_t head = 0;
        bool count = false;  // a count of repeats: it stays in the file of the line it counts
    };

    explicit RepeatFolder(std::chrono::milliseconds window) : window_(window) {}

    // A line that came at `now`: appends to `out` what is to be written, in order.
    void take(Line line, TimePoint now, std::vector<Line>& out);
    // Appends the count when the run's window is over at `now`.
    void tick(TimePoint now, std::vector<Line>& out);
    // Appends the count of the run, if any, and ends the run.
    void end(std::vector<Line>& out);
    // When the count of the run falls due; nullopt with nothing counted.
    std::optional<TimePoint> next() const;

    // Longest count line that can follow `line`, newline included.
    static std::size_t count_size(const Line& line);

  private:
    std::chrono::milliseconds window_;
    std::optional<std::string> key_;  // text after the time of the run's line
    TimePoint start_{};               // when the run's line came
    std::uint64_t repeats_ = 0;
    Line last_;  // the latest repeat
    bool sync_ = false;
};

// What the file writer is given besides its directory; the defaults are the service's.
struct WriterSettings {
    // The date of the file; read for each line.
    std::function<Clock::time_point()> clock = Clock::now;
    // The time of each line as it is pushed (repeats) and of the worker (syncs, counts due).
    std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
    std::size_t capacity = kQueueCapacity;
    // Called on the worker thread with the file's path and the error text.
    std::function<void(const std::string& file, const std::string& error)> on_failure = {};
    // Puts the file's data on storage; fdatasync when empty.
    std::function<void(int fd)> sync = {};
    std::chrono::milliseconds sync_interval = kSyncInterval;
    std::chrono::milliseconds fold_window = kFoldWindow;
    std::uintmax_t max_file_bytes = kMaxFileBytes;
    std::uintmax_t max_total_bytes = kMaxTotalBytes;
    std::size_t max_files = kMaxFiles;  // files besides the open one
};

// Appending, daily-rotating file writer served by one worker thread behind a bounded queue.
// The worker asks clock() for the date before each line and starts a new file when it changed.
// A line that would take the file past max_file_bytes (with room left for a count of its
// repeats) starts the day's next piece instead; a file that is full at start-up is left for
// the next piece at once. Each file opened prunes the directory (see prune()) to max_files
// besides the open one and to max_total_bytes - max_file_bytes, so that the directory's log
// files, the open one included, never exceed max_total_bytes. A line longer than a whole file
// is cut to fit. Repeats are folded (RepeatFolder) before the file sees them.
//
// Lines go to the file with write() as the worker takes them, without buffering, so they are
// in the file when flush() returns. Lines pushed with `sync` also reach storage, paced by a
// SyncPacer; stop() puts everything written on storage before it closes the file. A line
// that cannot be written (disk full, I/O error) is dropped and the worker goes on; the first
// such failure after a good write is passed to the failure callback on the worker thread, with
// the file's path and the error text, and the failures after it stay quiet until a line is
// written again. A line cut short by a failure is ended before the next one, so every line
// written later starts on a line of its own. When the next day's file cannot be opened, the
// current one stays in use. When the next piece cannot be opened (or the day has used up its
// kMaxPiece pieces), the lines that do not fit are dropped and reported as failures: the bound
// holds.
class FileWriter {
  public:
    using ClockFn = std::function<Clock::time_point()>;
    using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
    using FailureFn = std::function<void(const std::string& file, const std::string& error)>;
    using SyncFn = std::function<void(int fd)>;

    // Opens today's newest piece and starts the worker; nullptr and the reason in error on
    // failure ("Read-only file system (os error 30)").
    static std::unique_ptr<FileWriter> open(std::filesystem::path dir, std::string& error,
                                            WriterSettings settings = {});
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues one line (newline added by the writer). Never blocks on the file; false when the
    // line was dropped because the queue is full or the writer is stopped. With `sync`, the
    // line is put on storage after it is written (see SyncPacer). `stamp` and `head` are as in
    // RepeatFolder (0: the whole line is compared, and a count has no time stamp).
    bool push(std::string line, bool sync = false, std::size_t stamp = 0, std::size_t head = 0);

    // Waits until every line queued so far has been handled (written, counted or dropped) and
    // the count of a run of repeats is written.
    void flush();

    // Writes out the queue, closes the file and joins the worker. Idempotent.
    void stop();

  private:
    FileWriter(std::filesystem::path dir, WriterSettings settings);
    void sync_file();
    // Opens the newest piece of now's date, or the piece after it when that one is full.
    bool open_for(Clock::time_point now, std::string& error);
    bool open_piece(const std::string& date, unsigned piece, std::string& error);
    void put(RepeatFolder::Line& line);
    void write_line(std::string& line);
    void fail(const std::string& error);
    void close_file();

    void run();

    std::filesystem::path dir_;
    WriterSettings settings_;
    // Worker thread only (and open() before it starts):
    int fd_ = -1;
    std::filesystem::path path_;  // of the open file
    std::string date_;            // UTC date of the open file
    unsigned piece_ = 0;          // of the open file within its day
    std::uintmax_t size_ = 0;     // of the open file
    SyncPacer pacer_;
    RepeatFolder folder_;
    std::vector<RepeatFolder::Line> out_;  // lines to write, from the folder
    bool failing_ = false;                 // reported a failure, no line written since
    bool cut_short_ = false;               // the last line was written only in part

    std::mutex mu_;
    std::condition_variable cv_;       // the worker waits for lines or stop
    std::condition_variable written_;  // flush() waits for progress
    struct Queued {
        RepeatFolder::Line line;
        std::chrono::steady_clock::time_point at;  // when it was pushed
    };
    std::deque<Queued> queue_;
    std::uint64_t queued_ = 0;       // lines accepted so far
    std::uint64_t written_n_ = 0;    // lines handled (written, counted or failed) so far
    std::uint64_t flush_asked_ = 0;  // flush() calls so far
    std::uint64_t flush_upto_ = 0;   // lines the latest flush() waits for
    std::uint64_t flush_done_ = 0;   // flush() calls whose count is written
    bool stopping_ = false;
    bool finished_ = false;  // the worker has closed the file and ended
    std::thread worker_;
};

struct Options;

// Flushes and stops the file writer when dropped. Keep it until the process ends.
class Guard {
  public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

  private:
    friend Guard setup(const Options&);
    std::shared_ptr<FileWriter> writer_;
};

// Settings of set-up; options_from_env() reads them from the environment.
struct Options {
    bool colour = true;                                   // NO_COLOR unset or empty
    std::filesystem::path dir{std::string(kDefaultDir)};  // BMS_LOG_DIR
    std::string filter;                                   // CELLKEEPER_LOG
    std::FILE* out = stdout;                              // the standard-output layer
    std::FILE* err = stderr;                              // where invalid directives are reported
    bool journal_priority = false;  // standard output is the journal: lines carry "<N>"
    FileWriter::ClockFn clock = Clock::now;
    FileWriter::SteadyFn steady = std::chrono::steady_clock::now;
};
Options options_from_env();

// Builds the outputs, prunes old files and installs the process-wide destination. When the
// directory cannot be created or the file cannot be opened in it, only standard output is
// written, after the WARN line "無法建立日誌目錄，只寫 stdout" with dir and error. A later failure
// to write the file is logged once at WARN ("日誌檔寫入失敗，檔案日誌會有缺漏", file and error)
// until the file takes lines again. A failed write to standard output is ignored.
Guard setup(const Options& options);

// Reads NO_COLOR, BMS_LOG_DIR, CELLKEEPER_LOG and JOURNAL_STREAM, prunes old files, installs
// the outputs.
Guard setup();

}  // namespace ck::log

#define CK_LOG(level, target, message, ...)                                \
    do {                                                                   \
        if (::ck::log::enabled((level), (target)))                         \
            ::ck::log::write((level), (target), (message), {__VA_ARGS__}); \
    } while (0)
