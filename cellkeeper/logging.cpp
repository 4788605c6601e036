/*
 * Formats log records and sends them to standard output and to daily files split into pieces.
 * write() renders a record for each layer whose filter allows it: standard-output lines are
 * written at once under g_mu, file lines are queued with push(). The worker thread in run() folds
 * repeats through RepeatFolder, and put() picks the day's file and piece before write_line()
 * writes. Nothing is logged until setup() installs a destination; the Guard it returns stops the
 * writer, which drains the queue and syncs. Where both locks are held, g_mu is taken before mu_,
 * and the worker holds neither while it writes.
 */
#include "logging.hpp"

#include "os_error.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace ck::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

// Broken-down UTC time of t, or nullopt when it has no four-digit year.
struct UtcTime {
    std::tm tm;
    long long micros;
};
std::optional<UtcTime> to_utc(Clock::time_point t) {
    using namespace std::chrono;
    // Rounding down rather than towards zero keeps micros within 0 to 999999 before 1970 too: one
    // microsecond before the epoch gives us = -1, secs = -1 and micros = 999999.
    auto us = floor<microseconds>(t.time_since_epoch());
    auto secs = floor<seconds>(us);
    std::time_t tt = static_cast<std::time_t>(secs.count());
    UtcTime out{};
    if (gmtime_r(&tt, &out.tm) == nullptr) return std::nullopt;
    const int year = out.tm.tm_year + 1900;
    if (year < 0 || year > 9999) return std::nullopt;
    out.micros = (us - secs).count();
    return out;
}

std::string date_of(Clock::time_point t) {
    auto u = to_utc(t);
    // A time that can't be broken down still gets a file name, and this date sorts before any real
    // one, so prune() takes such files first.
    if (!u) return "0000-00-00";
    return fmt::format("{:04}-{:02}-{:02}", u->tm.tm_year + 1900, u->tm.tm_mon + 1, u->tm.tm_mday);
}

// Names sort as text in the order the files were started: the bare date first, then ".000001",
// ".000002" and so on, thanks to the padding. prune() relies on this to find the oldest.
std::string piece_name(const std::string& date, unsigned piece) {
    if (piece == 0) return fmt::format("{}.{}", kFilePrefix, date);
    return fmt::format("{}.{}.{:06}", kFilePrefix, date, piece);
}

// The piece number of a file of `date` named `name`; nullopt for any other name.
std::optional<unsigned> piece_of(std::string_view name, const std::string& date) {
    const auto base = piece_name(date, 0);
    if (!name.starts_with(base)) return std::nullopt;
    name.remove_prefix(base.size());
    if (name.empty()) return 0u;
    // Exactly a dot and six digits, so n can't exceed 999999 or overflow. After the date,
    // ".000012" gives 12, while ".12" and ".00001x" are refused.
    if (name.size() != 7 || name[0] != '.') return std::nullopt;
    unsigned n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0) return std::nullopt;  // the day's first piece has no number
    return n;
}

// Around the number these read "… the line above was repeated another N times".
constexpr std::string_view kCountText = "… 上一行又重複了 ";
constexpr std::string_view kCountUnit = " 次";

// Plain line for the file, with the lengths of its time stamp and of its head (time stamp,
// level and target).
struct PlainLine {
    std::string text;
    // Offsets into text, with stamp <= head. RepeatFolder compares the text from stamp on, and
    // reuses the text up to head for its count line.
    std::size_t stamp;
    std::size_t head;
};

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A Level value, 5 for "off", nullopt for anything else.
std::optional<int> parse_level(std::string_view s) {
    // Only ASCII letters are folded, whatever the locale, so "WARN" and "Warn" both give 3.
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (lower == "trace") return 0;
    if (lower == "debug") return 1;
    if (lower == "info") return 2;
    if (lower == "warn") return 3;
    if (lower == "error") return 4;
    if (lower == "off") return 5;
    return std::nullopt;
}

// Matches whole "::" segments: the prefix "ck" covers "ck" and "ck::io" but not "ckx", whose rest
// is neither empty nor starts with "::".
bool prefix_matches(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    const auto rest = target.substr(prefix.size());
    return rest.empty() || rest.starts_with("::");
}

// One output: standard output (file == nullptr) or the log file.
struct Layer {
    Filter filter;
    bool colour = false;
    std::FILE* out = nullptr;
    std::shared_ptr<FileWriter> file;
    bool priority = false;  // lines start with the syslog priority prefix
};

struct Destination {
    std::vector<Layer> layers;
};

std::mutex g_mu;  // guards g_dest and serialises the standard-output lines
// Not changed once installed, only replaced as a whole, so flush() can copy the pointer under the
// lock and walk the layers after releasing it.
std::shared_ptr<const Destination> g_dest;

void install(std::shared_ptr<const Destination> dest) {
    std::lock_guard lk(g_mu);
    g_dest = std::move(dest);
}

void report(const std::vector<std::string>& errors, std::FILE* err) {
    for (const auto& e : errors)
        fmt::print(err, "{}\n", e);
    std::fflush(err);
}

}  // namespace

// Decimal values, for example "[1, 255]" for the bytes 0x01 and 0xff, and "[]" for an empty span.
std::string format_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", bytes[i]);
    }
    out += "]";
    return out;
}

// Each text is five characters wide, so that the targets after it line up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?????";
}

// Syslog severities: 7 is debug, 6 informational, 4 warning and 3 error. Trace has no number of
// its own there and shares the one for debug.
std::string_view syslog_prefix(Level level) {
    switch (level) {
        case Level::Trace:
        case Level::Debug:
            return "<7>";
        case Level::Info:
            return "<6>";
        case Level::Warn:
            return "<4>";
        case Level::Error:
            return "<3>";
    }
    return "<6>";
}

// JOURNAL_STREAM names the stream as "device:inode". The variable alone proves nothing, since a
// child process inherits it even when its output is redirected, so the numbers are compared with
// what fd really is. Text that doesn't parse completely, or a failing fstat, counts as no journal.
bool is_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    const std::string_view text = journal_stream;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto number = [](std::string_view s, std::uint64_t& out) {
        if (s.empty() || s.front() < '0' || s.front() > '9') return false;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    std::uint64_t dev = 0, ino = 0;
    if (!number(text.substr(0, colon), dev) || !number(text.substr(colon + 1), ino)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == dev &&
           static_cast<std::uint64_t>(st.st_ino) == ino;
}

std::string format_timestamp(Clock::time_point t) {
    auto u = to_utc(t);
    if (!u) return "<unknown time>";
    const auto& tm = u->tm;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, u->micros);
}

std::string file_name_for(Clock::time_point t, unsigned piece) {
    return piece_name(date_of(t), piece);
}

namespace {
// The fields come after head and so take part in the comparison of repeats: the same message with
// another field value is a new line. For "2024-05-03T07:04:09.123456Z  INFO ck: up" stamp is 27
// and head is 38.
PlainLine plain_line(Clock::time_point t, Level level, std::string_view target,
                     std::string_view message, std::span<const Field> fields) {
    PlainLine out;
    out.text = format_timestamp(t);
    out.stamp = out.text.size();
    out.text += fmt::format(" {} {}: ", level_text(level), target);
    out.head = out.text.size();
    out.text += message;
    for (const auto& f : fields)
        out.text += fmt::format(" {}={}", f.name, f.value);
    return out;
}
}  // namespace

std::string format_line(Clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
    if (!colour) return plain_line(t, level, target, message, fields).text;
    std::string line;
    line.reserve(64 + target.size() + message.size());
    line += fmt::format("{}{}{} {}{}{} {}{}:{} ", kDim, format_timestamp(t), kReset,
                        level_colour(level), level_text(level), kReset, kDim, target, kReset);
    line += message;
    for (const auto& f : fields)
        line += fmt::format(" {}{}{}={}", kItalic, f.name, kReset, f.value);
    return line;
}

// ---------------------------------------------------------------------------------------------
// Filter

Filter Filter::parse(std::string_view text, std::vector<std::string>& errors) {
    Filter f;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto lvl = parse_level(item)) {
                    f.directives_.push_back({std::nullopt, *lvl});
                } else {
                    errors.push_back(fmt::format(
                        "ignoring `{}`: expected a level (trace, debug, info, warn, error, off) "
                        "or target=level",
                        item));
                }
            } else {
                const auto target = trim(item.substr(0, eq));
                const auto level = trim(item.substr(eq + 1));
                auto lvl = parse_level(level);
                if (target.empty()) {
                    errors.push_back(fmt::format("ignoring `{}`: empty target", item));
                } else if (!lvl) {
                    errors.push_back(fmt::format("ignoring `{}`: unknown level `{}`", item, level));
                } else {
                    f.directives_.push_back({std::string(target), *lvl});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

bool Filter::allows(Level level, std::string_view target) const {
    // With no directive at all, as after an empty text, errors still get through.
    if (directives_.empty()) return level >= Level::Error;
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : directives_) {
        std::size_t len;
        if (!d.target) {
            len = 0;
        } else if (prefix_matches(*d.target, target)) {
            // The added 1 ranks a directive with a target above one without. With
            // "info,ck=warn,ck::io=trace" the target "ck::io::uart" gives the lengths 0, 3 and 7,
            // so trace applies. A target that no directive covers is refused.
            len = d.target->size() + 1;
        } else {
            continue;
        }
        if (!best || len >= best_len) {
            best = &d;
            best_len = len;
        }
    }
    return best && static_cast<int>(level) >= best->min_level;
}

// ---------------------------------------------------------------------------------------------
// Pruning

bool prune(const std::filesystem::path& dir, std::size_t max_files, std::uintmax_t max_bytes,
           const std::filesystem::path& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    struct Entry {
        std::filesystem::path path;
        std::uintmax_t size;
    };
    std::vector<Entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        if (!p.filename().native().starts_with(kFilePrefix)) continue;
        if (!keep.empty() && p.filename() == keep.filename()) continue;
        struct stat st {};
        // lstat, so that a symbolic link counts with its own size and not with that of the file it
        // points to.
        if (::lstat(p.c_str(), &st) != 0) continue;
        entries.push_back({p, static_cast<std::uintmax_t>(st.st_size)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path.native() < b.path.native(); });

    std::size_t first = 0;
    while (entries.size() - first > max_files) {
        (void)::unlink(entries[first].path.c_str());
        ++first;
    }
    std::uintmax_t total = 0;
    for (std::size_t i = first; i < entries.size(); ++i)
        total += entries[i].size;
    // With a limit of 100 and sizes of 60, 50 and 40, oldest first, the total of 150 falls to 90
    // after one deletion and the loop ends.
    while (total > max_bytes && first < entries.size()) {
        (void)::unlink(entries[first].path.c_str());
        total -= std::min(total, entries[first].size);
        ++first;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Repeats

void RepeatFolder::take(Line line, TimePoint now, std::vector<Line>& out) {
    const std::string_view key = std::string_view(line.text).substr(line.stamp);
    if (key_ && *key_ == key && now - start_ < window_) {
        ++repeats_;
        sync_ = sync_ || line.sync;
        last_ = std::move(line);
        return;
    }
    end(out);
    // key is a view into line.text, so it must be copied before the line is moved below.
    key_ = std::string(key);
    start_ = now;
    out.push_back(std::move(line));
}

void RepeatFolder::tick(TimePoint now, std::vector<Line>& out) {
    if (const auto due = next(); due && now >= *due) end(out);
}

// Closes the run, putting out a count only if something was held back. The count carries the time
// of the last repeat, and asks for a sync if one of the held lines did.
void RepeatFolder::end(std::vector<Line>& out) {
    if (repeats_ > 0) {
        Line count;
        count.text = fmt::format("{}{}{}{}", std::string_view(last_.text).substr(0, last_.head),
                                 kCountText, repeats_, kCountUnit);
        count.sync = sync_;
        count.stamp = last_.stamp;
        count.head = last_.head;
        count.count = true;
        out.push_back(std::move(count));
    }
    key_.reset();
    repeats_ = 0;
    sync_ = false;
}

std::optional<RepeatFolder::TimePoint> RepeatFolder::next() const {
    // Without held lines nothing is owed, so the worker needs no wake-up; take() checks the window
    // itself when the next line comes.
    if (repeats_ == 0) return std::nullopt;
    return start_ + window_;
}

std::size_t RepeatFolder::count_size(const Line& line) {
    // The count takes the time stamp of another line, which may be of another length.
    constexpr std::size_t kLongestStamp = 27;  // "2024-05-03T07:04:09.123456Z"
    // The 20 leaves room for the digits of any 64-bit count, and the final 1 is for the newline.
    return kLongestStamp + (line.head - line.stamp) + kCountText.size() + 20 + kCountUnit.size() +
           1;
}

// ---------------------------------------------------------------------------------------------
// File writer

FileWriter::FileWriter(std::filesystem::path dir, WriterSettings settings)
    : dir_(std::move(dir)),
      settings_(std::move(settings)),
      pacer_(settings_.sync_interval),
      folder_(settings_.fold_window) {
    // Hooks left unset get the real functions, so the other methods call them without a test.
    // on_failure stays optional, and fail() tests for it.
    if (!settings_.sync) settings_.sync = [](int fd) { (void)::fdatasync(fd); };
    if (!settings_.clock) settings_.clock = Clock::now;
    if (!settings_.steady) settings_.steady = std::chrono::steady_clock::now;
}

std::unique_ptr<FileWriter> FileWriter::open(std::filesystem::path dir, std::string& error,
                                             WriterSettings settings) {
    std::unique_ptr<FileWriter> w(new FileWriter(std::move(dir), std::move(settings)));
    // The file is opened before the worker exists, so an unusable directory comes back to the
    // caller as an error, and the file's state needs no lock: from then on the worker alone uses
    // it.
    if (!w->open_for(w->settings_.clock(), error)) return nullptr;
    try {
        w->worker_ = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
        error = describe_os_error(e.code());
        return nullptr;
    }
    return w;
}

FileWriter::~FileWriter() {
    stop();
    close_file();
}

void FileWriter::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileWriter::sync_file() {
    if (fd_ >= 0) settings_.sync(fd_);
    pacer_.synced(settings_.steady());
}

bool FileWriter::open_for(Clock::time_point now, std::string& error) {
    const auto date = date_of(now);
    // The day's newest piece goes on, unless it is full already.
    unsigned newest = 0;
    std::uintmax_t newest_size = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto piece = piece_of(it->path().filename().native(), date);
        if (!piece || *piece < newest || *piece > kMaxPiece) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        newest = *piece;
        newest_size = static_cast<std::uintmax_t>(st.st_size);
    }
    // If the newest piece found is 2 and it is full, piece 3 is started. At kMaxPiece there is no
    // further number, so the full piece is opened again and put() refuses the lines that don't
    // fit.
    if (newest_size >= settings_.max_file_bytes && newest < kMaxPiece) ++newest;
    return open_piece(date, newest, error);
}

// The new file is opened before the old one is closed, so a failure leaves the old one in use.
// Pruning comes last, when path_ already names the new file and so protects it. One full piece is
// set aside from the total: with 100 bytes in all and 10 for a piece, the other files may hold 90.
bool FileWriter::open_piece(const std::string& date, unsigned piece, std::string& error) {
    auto path = dir_ / piece_name(date, piece);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = describe_os_error(errno);
        return false;
    }
    struct stat st {};
    (void)::fstat(fd, &st);
    // What the previous file still owes to storage goes before it is closed.
    if (fd_ >= 0 && pacer_.next()) sync_file();
    close_file();
    fd_ = fd;
    path_ = std::move(path);
    date_ = date;
    piece_ = piece;
    // A piece continued after a restart already has content, which counts towards its limit.
    size_ = static_cast<std::uintmax_t>(st.st_size);
    cut_short_ = false;
    // Room for the open file to grow to a whole piece.
    const auto room =
        settings_.max_total_bytes - std::min(settings_.max_total_bytes, settings_.max_file_bytes);
    (void)prune(dir_, settings_.max_files, room, path_);
    return true;
}

// Reports only the first of a row of failures, until write_line() gets a whole line out again. It
// must be called without mu_ held, because the hook that setup() installs logs, and so comes back
// into push() on this same writer.
void FileWriter::fail(const std::string& error) {
    if (!failing_ && settings_.on_failure) settings_.on_failure(path_.string(), error);
    failing_ = true;
}

// Writes one line from the folder, starting the next day's file or the next piece first when
// it is a line of its own; a count stays with the line it counts.
void FileWriter::put(RepeatFolder::Line& line) {
    // A count needs no checks of its own, since the space for it was set aside when its line was
    // written.
    if (!line.count) {
        const auto now = settings_.clock();
        if (date_of(now) != date_) {
            std::string ignored;
            (void)open_for(now, ignored);  // on failure the previous file stays in use
        }
        const auto max = settings_.max_file_bytes;
        // A line longer than a whole piece (with its count) is cut to fit, on a character.
        const auto reserve = RepeatFolder::count_size(line);
        if (line.text.size() + 1 + reserve > max) {
            // With max 1000 and reserve 120, keep is 879, so that text, newline and count fill
            // exactly 1000 bytes. The loop then steps back while the first byte cut off is a UTF-8
            // continuation byte, so no character is split.
            std::size_t keep = max > reserve + 1 ? max - reserve - 1 : 0;
            while (keep > 0 && keep < line.text.size() &&
                   (static_cast<unsigned char>(line.text[keep]) & 0xC0) == 0x80)
                --keep;
            line.text.resize(std::min(keep, line.text.size()));
        }
        // An empty piece isn't left for another one. With max 1000, size_ 800, a text of 99 bytes
        // and reserve 120 the sum is 1020, so the next piece is started.
        if (size_ > 0 && size_ + line.text.size() + 1 + reserve > max) {
            std::string error = "the day has no piece left";
            if (piece_ >= kMaxPiece || !open_piece(date_, piece_ + 1, error)) {
                fail(error);
                return;
            }
        }
    }
    write_line(line.text);
    // Only a request: run() syncs when the pacer says it is due, unless a change of file or the
    // end of the worker comes first.
    if (line.sync) pacer_.request();
}

void FileWriter::write_line(std::string& line) {
    if (fd_ < 0) return;
    // A line cut short before is ended first, so that this one starts on a line of its own.
    const std::size_t prefix = cut_short_ ? 1 : 0;
    if (cut_short_) line.insert(line.begin(), '\n');
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            size_ += static_cast<std::uintmax_t>(n);
            continue;
        }
        // A write that returns 0 sets no errno, so it is treated as an I/O error instead of being
        // tried for ever.
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        // True if the file now ends inside a line. With a leading newline in front (prefix 1),
        // done 0 means the old fragment is still open, done 1 means it was ended and nothing of
        // this line followed, and more means this line is cut.
        cut_short_ = done > prefix || (prefix == 1 && done == 0);
        fail(describe_os_error(err));
        return;
    }
    cut_short_ = false;
    failing_ = false;
}

// Runs on the logging thread and never waits for storage: a full queue or a stopping writer
// refuses the line and returns false. queued_ counts only accepted lines, because flush() waits
// for that number.
bool FileWriter::push(std::string line, bool sync, std::size_t stamp, std::size_t head) {
    // The time of arrival goes along with the line, so that folding doesn't depend on how far the
    // worker lags behind.
    const auto at = settings_.steady();
    stamp = std::min(stamp, line.size());
    head = std::clamp(head, stamp, line.size());
    {
        std::lock_guard lk(mu_);
        if (stopping_ || queue_.size() >= settings_.capacity) return false;
        queue_.push_back(Queued{{std::move(line), sync, stamp, head, false}, at});
        ++queued_;
    }
    cv_.notify_one();
    return true;
}

void FileWriter::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        const auto work = [&] {
            // The last condition wakes the worker for a flush that finds the queue empty, when a
            // held-back count may still have to be written.
            return stopping_ || !queue_.empty() ||
                   (flush_asked_ > flush_done_ && written_n_ >= flush_upto_);
        };
        // Sleeps until the earlier of the next sync and the end of the fold window, or without a
        // limit when neither is pending.
        auto due = pacer_.next();
        if (const auto fold = folder_.next(); fold && (!due || *fold < *due)) due = fold;
        if (due) {
            // The deadline is on the writer's clock; the wait is on the real one.
            const auto wait = *due - settings_.steady();
            cv_.wait_until(lk, std::chrono::steady_clock::now() + wait, work);
        } else {
            cv_.wait(lk, work);
        }
        out_.clear();
        bool handled = false;
        if (!queue_.empty()) {
            auto q = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            folder_.take(std::move(q.line), q.at, out_);
            handled = true;
        } else if (stopping_) {
            break;  // everything is written but the count
        } else {
            lk.unlock();
        }
        // Lines still queued carry their own times; the clock decides only when none waits.
        if (!handled) folder_.tick(settings_.steady(), out_);
        lk.lock();
        // The line in hand counts as written here. If flush_upto_ is 3 and written_n_ is 2,
        // handling the third line ends the run of repeats in the same turn, so its count is out
        // before flush() returns.
        const bool flushing =
            flush_asked_ > flush_done_ && written_n_ + (handled ? 1 : 0) >= flush_upto_;
        // Read under the same lock as the decision above. A flush() that arrives during the
        // writing below gets a higher number and isn't marked as done too early.
        const auto asked = flush_asked_;
        lk.unlock();
        if (flushing) folder_.end(out_);
        for (auto& line : out_)
            put(line);
        if (pacer_.due(settings_.steady())) sync_file();

        lk.lock();
        // Counted only after put() and the sync, so a waiting flush() can't return while its lines
        // are still on their way.
        if (handled) ++written_n_;
        if (flushing) flush_done_ = asked;
        written_.notify_all();
    }
    lk.unlock();
    out_.clear();
    folder_.end(out_);
    for (auto& line : out_)
        put(line);
    sync_file();
    lk.lock();
    close_file();
    // Releases any flush() still waiting, and lets later calls return at once now that no worker
    // is left to answer them.
    finished_ = true;
    written_.notify_all();
}

// Waits until the lines accepted so far have been handled and a pending count is put out. It
// doesn't force a sync to storage. A second caller raises flush_upto_ for both, so the first may
// wait for a few more lines.
void FileWriter::flush() {
    std::unique_lock lk(mu_);
    const auto mine = ++flush_asked_;
    flush_upto_ = queued_;
    cv_.notify_one();
    written_.wait(lk, [&] { return finished_ || flush_done_ >= mine; });
}

// May be called more than once, as the Guard and the destructor both do: after the first join the
// thread is no longer joinable. Lines already queued are still written, because run() looks at
// stopping_ only when the queue is empty.
void FileWriter::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// ---------------------------------------------------------------------------------------------
// Destination

bool enabled(Level level, std::string_view target) {
    std::lock_guard lk(g_mu);
    if (!g_dest) return false;
    for (const auto& layer : g_dest->layers) {
        if (layer.filter.allows(level, target)) return true;
    }
    return false;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // Read once, so that the same record carries the same time in each output.
    const auto now = Clock::now();
    const std::span<const Field> fs(fields.begin(), fields.size());
    // Held over all layers, so standard-output lines from different threads don't mix. The file
    // layer only queues its line here, so a slow disk doesn't hold the lock.
    std::lock_guard lk(g_mu);
    if (!g_dest) return;
    for (const auto& layer : g_dest->layers) {
        if (!layer.filter.allows(level, target)) continue;
        if (layer.file) {
            auto line = plain_line(now, level, target, message, fs);
            // What a power loss must not take: warnings and errors.
            (void)layer.file->push(std::move(line.text), level >= Level::Warn, line.stamp,
                                   line.head);
        } else {
            auto line = format_line(now, level, target, message, fs, layer.colour);
            if (layer.priority) line.insert(0, syslog_prefix(level));
            // A reader that went away or a full device loses this line and nothing else.
            line += '\n';
            (void)std::fwrite(line.data(), 1, line.size(), layer.out);
            (void)std::fflush(layer.out);
            std::clearerr(layer.out);
        }
    }
}

void flush() {
    std::shared_ptr<const Destination> dest;
    {
        // The pointer is copied and the lock released before waiting. The worker may have to log a
        // write failure, which needs g_mu; waiting for it with g_mu held would block both for
        // ever.
        std::lock_guard lk(g_mu);
        dest = g_dest;
    }
    if (!dest) return;
    for (const auto& layer : dest->layers) {
        if (layer.file) {
            layer.file->flush();
        } else {
            std::lock_guard lk(g_mu);
            (void)std::fflush(layer.out);
        }
    }
}

Guard::Guard(Guard&& o) noexcept : writer_(std::move(o.writer_)) {}

// The writer held so far is stopped before it is let go, so its queued lines reach the file. The
// source is left empty and its destructor stops nothing.
Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        if (writer_) writer_->stop();
        writer_ = std::move(o.writer_);
    }
    return *this;
}

Guard::~Guard() {
    if (writer_) writer_->stop();
}

Options options_from_env() {
    Options o;
    const char* no_color = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty counts as not set.
    o.colour = no_color == nullptr || *no_color == '\0';
    // A value that is missing or not valid UTF-8 leaves the default of Options in place; the same
    // goes for the filter.
    if (const char* dir = std::getenv("BMS_LOG_DIR"); dir && runtime::valid_utf8(dir)) o.dir = dir;
    if (const char* f = std::getenv("CELLKEEPER_LOG"); f && runtime::valid_utf8(f)) o.filter = f;
    o.journal_priority = is_journal_stream(std::getenv("JOURNAL_STREAM"), ::fileno(o.out));
    return o;
}

Guard setup(const Options& options) {
    std::vector<std::string> errors;
    Layer out_layer{Filter::parse(options.filter, errors), options.colour, options.out, nullptr,
                    options.journal_priority};
    report(errors, options.err);

    const auto dir_text = options.dir.string();
    // Without a file the service still runs and logs to standard output: the log storage
    // (read-only, full, broken) is never a reason to stop.
    const auto stdout_only = [&](const std::string& error) {
        // Installed before the warning is logged, since a record written without a destination is
        // lost.
        install(std::make_shared<const Destination>(Destination{{out_layer}}));
        CK_LOG(Level::Warn, "cellkeeper::logging", "無法建立日誌目錄，只寫 stdout",
               kv("dir", dir_text), kv("error", error));
        return Guard{};
    };

    std::error_code ec;
    // An empty directory names the working directory, which exists.
    if (!options.dir.empty()) std::filesystem::create_directories(options.dir, ec);
    if (ec) return stdout_only(describe_os_error(ec));

    (void)prune(options.dir);

    std::string error;
    WriterSettings settings;
    settings.clock = options.clock;
    settings.steady = options.steady;
    // Runs on the writer's own thread. The warning goes to standard output and is also queued for
    // the file, where it may appear once writing works again.
    settings.on_failure = [](const std::string& file, const std::string& why) {
        CK_LOG(Level::Warn, "cellkeeper::logging", "日誌檔寫入失敗，檔案日誌會有缺漏",
               kv("file", file), kv("error", why));
    };
    std::shared_ptr<FileWriter> writer = FileWriter::open(options.dir, error, std::move(settings));
    if (!writer) return stdout_only(error);

    errors.clear();
    Layer file_layer{Filter::parse(options.filter, errors), false, nullptr, writer, false};
    report(errors, options.err);

    install(std::make_shared<const Destination>(Destination{{out_layer, file_layer}}));
    CK_LOG(Level::Info, "cellkeeper::logging", "日誌同時寫入檔案（重開機後仍可查）",
           kv("dir", dir_text));
    Guard g;
    // The destination shares the writer, so the Guard ends its work but doesn't remove it. Records
    // logged after that still reach standard output, while push() refuses them for the file.
    g.writer_ = std::move(writer);
    return g;
}

Guard setup() {
    return setup(options_from_env());
}

}  // namespace ck::log
