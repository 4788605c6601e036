// boardsim: the battery board on a pseudo-terminal.
//
// Publishes the slave end of a fresh pty under a symlink, answers request frames read from the
// master end as the board does, takes control commands on standard input and prints one line
// per event on standard output (flushed at once), for people and tests to follow.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "board.hpp"
#include "recording.hpp"

namespace {

using boardsim::Board;
using boardsim::Bytes;
using boardsim::Clock;

// Runs one poll loop over a signal descriptor, the master end of the pty and standard input. Bytes
// from the master pass through Line::feed, which cuts them into request frames and junk; each
// frame goes to the answer lambda, which asks Board::handle for a reply and writes it back. Lines
// from standard input go to run_control, which handles the line and the replay itself and passes
// other commands to Board::control. Command-line options are rewritten as the same control
// commands before the pty is opened. Both lambdas share the board and the optional Replay, whose
// rows overwrite the board's pack just before a telemetry answer.
const char* const kUsage =
    R"(Usage: boardsim --link PATH [options]

Simulates the battery board on a pseudo-terminal whose slave end is published as the symlink
PATH (an existing symlink is replaced; the link is removed on SIGTERM/SIGINT). Standard input
takes control commands; its end does not stop the simulator.

Options (each is the same as the control command shown, run before the line comes up):
  --link PATH             symlink to the slave end (required)
  --fw MAJOR.MINOR        set fw (default 10.20; 10.17, the old firmware, never answers
                          ReqPowerStatus)
  --voltage MV            set voltage (default 25200)
  --current MA            set current (default 1500, drifting unless set)
  --remain MAH            set remain (default 8000)
  --soc PCT               set soc (default 80, drifting unless set)
  --soh PCT               set soh (default 100)
  --temperature C         set temperature (default 25)
  --cells MV[,MV x5]      set cells (default voltage/6 each)
  --work-state WORD       set work_state (default 0)
  --charge-count N        set charge_count (default 12)
  --status-extra BYTE     set status_extra (default 0)
  --cycle SECONDS         cycle (default 60)
  --static                drift off
  --silent                silent on
  --silent-for CODES      silent-for CODES, e.g. 0x03,0x12
  --no-power-status       silent-for 0x03 (any firmware without power status)
  --zero                  zero on
  --quirk                 quirk on
  --refuse-on             refuse-on on
  --stuck-on              stuck-on on
  --noise N               noise N
  --badsum N              badsum N
  --output on|off         output (default off)
  --battery on|off        battery (default on)
  --key on|off            key (default on)
  --replay FILE           answer telemetry from the board recording FILE: the row in force
                          at the current replay time (the latest at or before it); the
                          recording's values replace the telemetry set by other options
  --speed X               replay X times faster than real time (default 1, at most 1000000)
  --loop                  start the recording again after its last row (else the last row
                          stays in force)
  --help                  this text

Output lines:
  ready PTS                        line up, link points at PTS
  rx HEX.. NAME                    a well-formed request frame
  rx-junk HEX..                    bytes that are not part of a request frame
  tx HEX.. NAME [badsum|quirk]     an answer
  tx-noise HEX..                   noise written before an answer
  tx-drop HEX.. NAME               an answer the line had no room for
  silent NAME [silent|silent-for|old-firmware|unknown-command]   a request left unanswered
  event charging|discharging       the drifting current changed sign
  event output on|off              the 10 A output (power-status bit 5) changed, by a request
                                   frame or a control command
  ok LINE | error TEXT             result of a control command
  state ...                        answer to "state"
  unplugged | replugged PTS        line removed / new line up
  stopped                          on SIGTERM or SIGINT, after the link is removed
  replay ROW TIME_S                before a telemetry answer: the recording's row ROW (the
                                   first data row is 1) at replay time TIME_S

Control commands of the replay (besides those below):
  replay FILE [speed X] [loop]  start replaying FILE now (as --replay, --speed, --loop)
  replay off                    stop the replay; the telemetry keeps the last row's values

)";

// Text and newline go out in one call and are flushed, because stdout on a pipe is block-buffered
// and a waiting test would otherwise not see the line until the buffer filled.
void emit(const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
}

// Splits on runs of white space, so " set  soc 50 " gives set, soc, 50, and a blank line gives an
// empty vector. There is no quoting: an argument such as a file path cannot contain spaces.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> w;
    std::size_t i = 0;
    while (i < line.size()) {
        // isspace is undefined for negative values other than EOF, so a byte above 0x7F has to be
        // converted to unsigned char first.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
            ++j;
        // Trailing blanks leave j equal to i; without this test they would add an empty word.
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// The pseudo-terminal. The simulator keeps the slave end open itself so that the master never
// reports a hang-up while the service has the device closed between sessions.
class Line {
  public:
    explicit Line(std::string link) : link_(std::move(link)) {}
    // Closes the descriptors but leaves the link in place; main calls unplug() after its loop to
    // remove the link as well.
    ~Line() { close_pty(); }

    bool plugged() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& pts() const { return pts_; }

    // Opens a fresh pty in raw mode and points the link at it. Returns an error text.
    std::optional<std::string> plug() {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0) return std::string("posix_openpt: ") + std::strerror(errno);
        char name[128];
        if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
            // The text is built before close(), which may overwrite errno.
            std::string e = std::string("pty setup: ") + std::strerror(errno);
            ::close(m);
            return e;
        }
        int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s < 0) {
            std::string e = std::string("open ") + name + ": " + std::strerror(errno);
            ::close(m);
            return e;
        }
        // In the default mode the terminal layer would echo what is written to the master back to
        // it, hold input until a newline and translate some control bytes, all of which would
        // corrupt a binary protocol.
        termios t{};
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            tcsetattr(s, TCSANOW, &t);
        }
        // Non-blocking mode keeps a full line from stalling the whole loop: write() then fails
        // with EAGAIN and write_all() reports false.
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        // The object takes over both descriptors here, so later failures clean up through
        // close_pty(). The old values are overwritten without being closed, so plug() must only be
        // called while unplugged; run_control unplugs before it replugs.
        master_ = m;
        slave_ = s;
        pts_ = name;
        pending_.clear();
        // Atomic replacement: a reader of the link sees either the old or the new target.
        std::string tmp = link_ + ".tmp" + std::to_string(getpid());
        ::unlink(tmp.c_str());
        if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
            std::string e = "link " + link_ + ": " + std::strerror(errno);
            ::unlink(tmp.c_str());
            close_pty();
            return e;
        }
        return std::nullopt;
    }

    void unplug() {
        // The link goes first, so it does not point at a device that has already been closed.
        remove_link();
        close_pty();
    }

    void remove_link() {
        // lstat looks at the link itself rather than its target, so a dangling link is still
        // removed while a regular file at that path is left alone.
        struct stat st {};
        if (::lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link_.c_str());
    }

    // Request frames and junk found in newly read bytes.
    struct Piece {
        // True for a complete request of exactly five bytes that passed the checks in feed();
        // false for a run of junk of any length above zero.
        bool frame;
        Bytes bytes;
    };
    // Works on a byte stream, so a request may arrive in several reads or several in one. Pieces
    // come out in arrival order, and an incomplete tail stays in pending_ for the next call. For
    // example, a junk byte, a header and one more byte return one junk piece and keep two bytes;
    // the next three bytes complete the candidate frame.
    std::vector<Piece> feed(const std::uint8_t* data, std::size_t n) {
        std::vector<Piece> out;
        pending_.insert(pending_.end(), data, data + n);
        Bytes junk;
        std::size_t i = 0;
        while (i < pending_.size()) {
            if (pending_[i] != bms::kHeader) {
                junk.push_back(pending_[i++]);
                continue;
            }
            // A header with fewer than five bytes after and including it cannot be judged yet.
            // Leaving i on it makes the erase below keep it.
            if (pending_.size() - i < 5) break;
            const std::uint8_t* f = &pending_[i];
            // A request needs 5 in its third byte and, in its fifth, the checksum of the first
            // four.
            if (f[2] == 5 && bms::checksum(std::span<const std::uint8_t>(f, 4)) == f[4]) {
                // Junk collected so far is handed out before the frame to preserve the order on
                // the wire. clear() puts the moved-from vector back into a known empty state for
                // reuse.
                if (!junk.empty()) out.push_back({false, std::move(junk)}), junk.clear();
                out.push_back({true, Bytes(f, f + 5)});
                i += 5;
            } else {
                // Only the header byte is given up, not all five, because a genuine request may
                // begin within the four bytes that follow it.
                junk.push_back(pending_[i++]);  // resynchronise on the next header byte
            }
        }
        // Junk is reported at the end of every call rather than held back, so one long run split
        // over two reads appears as two pieces.
        if (!junk.empty()) out.push_back({false, std::move(junk)});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
    }

    // Writes all of `b` or nothing (the line is non-blocking; a full line drops the answer).
    bool write_all(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            // An interrupted write is repeated from the same offset; a short write continues at
            // done.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    void close_pty() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
        pts_.clear();
        // Half a request from the old line must not be joined to the first bytes of a new one.
        pending_.clear();
    }

    std::string link_;
    // Both descriptors are -1 while unplugged, and plugged() relies on that.
    int master_ = -1;
    int slave_ = -1;
    std::string pts_;
    // Between calls of feed() this is empty or starts with a header byte and holds at most four
    // bytes.
    Bytes pending_;
};

// One row turns an option into a control command, so the parsing and range checks of
// Board::control serve both. With takes_value, "--voltage 24000" becomes "set voltage 24000".
struct OptionMap {
    const char* option;
    const char* command;  // control words; the option's value is appended when takes_value
    bool takes_value;
};

constexpr OptionMap kOptions[] = {
    {"--fw", "set fw", true},
    {"--voltage", "set voltage", true},
    {"--current", "set current", true},
    {"--remain", "set remain", true},
    {"--soc", "set soc", true},
    {"--soh", "set soh", true},
    {"--temperature", "set temperature", true},
    {"--cells", "set cells", true},
    {"--work-state", "set work_state", true},
    {"--charge-count", "set charge_count", true},
    {"--status-extra", "set status_extra", true},
    {"--cycle", "cycle", true},
    {"--static", "drift off", false},
    {"--silent", "silent on", false},
    {"--silent-for", "silent-for", true},
    {"--no-power-status", "silent-for 0x03", false},
    {"--zero", "zero on", false},
    {"--quirk", "quirk on", false},
    {"--refuse-on", "refuse-on on", false},
    {"--stuck-on", "stuck-on on", false},
    {"--noise", "noise", true},
    {"--badsum", "badsum", true},
    {"--output", "output", true},
    {"--battery", "battery", true},
    {"--key", "key", true},
};

// Returns the exit status for main to pass on: 2 for a bad command line, while failures in setting
// up the signals or the line give 1.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "boardsim: %s\nTry 'boardsim --help'.\n", text.c_str());
    return 2;
}

// A board recording played back on the real clock, possibly faster and in a loop.
struct Replay {
    // Must not be empty, since now() uses the first and last row; load_replay() refuses a
    // recording without rows.
    std::vector<recording::Row> rows;
    double speed = 1;
    bool loop = false;
    // The real time that corresponds to the first row.
    Clock::time_point start;

    // The row in force now and the replay time, in the recording's own seconds.
    std::pair<std::size_t, double> now(Clock::time_point at) const {
        // Elapsed real time is scaled by speed and added to the first row's time. With rows from
        // 100 s to 160 s at speed 10, 7 s after the start gives t = 70: without loop the time is
        // 170 s and the last row stays in force; with loop t wraps to 10 and the time is 110 s.
        const double first = rows.front().time_s, span = rows.back().time_s - first;
        double t = std::chrono::duration<double>(at - start).count() * speed;
        // A recording with a single row, or with all rows at one time, has span 0, and fmod by
        // zero would give NaN.
        if (loop && span > 0) t = std::fmod(t, span);
        double at_s = first + t;
        return {recording::row_at(rows, at_s).value_or(0), at_s};
    }

    // Replaces the whole pack but leaves power and faults alone, so fault commands still act
    // during a replay. The index must be a valid row, as now() returns it.
    void apply(Board& board, std::size_t index) const {
        const bms::Telemetry& t = rows[index].telemetry;
        auto& p = board.pack;
        p.voltage_mv = t.voltage_mv;
        p.current_ma = t.current_ma;
        p.remain_mah = t.remain_capacity_mah;
        p.work_state = t.work_state;
        p.charge_count = t.charge_count;
        p.cells_mv = t.cells_mv;
        // Without this flag the cells would be derived from the pack voltage instead of taken from
        // the row.
        p.cells_explicit = true;
        p.temperature_c = t.temperature_c;
        p.soc = t.soc;
        p.soh = t.soh;
    }
};

// Reads a recording for replay; an error text when it cannot be played.
std::variant<Replay, std::string> load_replay(const std::string& path, double speed, bool loop) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(speed > 0 && speed <= 1e6)) return "speed takes a factor above 0 up to 1000000";
    auto rec = recording::read_file(path);
    if (auto* e = std::get_if<recording::Error>(&rec)) return e->text;
    auto& rows = std::get<recording::Recording>(rec).rows;
    if (rows.empty()) return path + ": no rows";
    // The start set here serves a replay begun by a control command; main sets it again for
    // --replay once the line is up.
    return Replay{std::move(rows), speed, loop, Clock::now()};
}

}  // namespace

// Everything the command line can get wrong is checked before the pty is opened, so a usage error
// leaves an existing link untouched.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Board board(Clock::now());
    std::string link;
    std::optional<Replay> replay;
    std::string replay_path;
    double speed = 1;
    bool loop = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        // Accepts "--name=value" as well as "--name value". Only the first equals sign splits, so
        // a path that contains one stays whole.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Consumes the following argument by advancing the loop's i, so it may be called only once
        // per option.
        auto take_value = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(boardsim::kControlHelp, stdout);
            return 0;
        }
        if (arg == "--replay" || arg == "--speed") {
            auto v = take_value();
            if (!v || v->empty()) return usage_error(arg + " needs a value");
            if (arg == "--replay") {
                replay_path = *v;
            } else {
                char* end = nullptr;
                speed = std::strtod(v->c_str(), &end);
                if (*end != '\0') return usage_error("--speed takes a number: " + *v);
            }
            continue;
        }
        if (arg == "--loop") {
            if (value) return usage_error(arg + " takes no value");
            loop = true;
            continue;
        }
        if (arg == "--link") {
            auto v = take_value();
            if (!v || v->empty()) return usage_error("--link needs a path");
            link = *v;
            continue;
        }
        const OptionMap* opt = nullptr;
        for (const auto& o : kOptions)
            if (arg == o.option) opt = &o;
        if (opt == nullptr) return usage_error("unknown option " + arg);
        std::string line = opt->command;
        if (opt->takes_value) {
            auto v = take_value();
            if (!v) return usage_error(arg + " needs a value");
            line += " " + *v;
        } else if (value) {
            return usage_error(arg + " takes no value");
        }
        if (auto err = board.control(words_of(line))) return usage_error(arg + ": " + *err);
    }
    if (link.empty()) return usage_error("--link PATH is required");
    if (replay_path.empty() && (loop || speed != 1))
        return usage_error("--speed and --loop go with --replay");
    if (!replay_path.empty()) {
        auto loaded = load_replay(replay_path, speed, loop);
        if (auto* e = std::get_if<std::string>(&loaded)) return usage_error("--replay: " + *e);
        replay = std::move(std::get<Replay>(loaded));
        // Comes after all options so that none of them can leave the drift running; it would
        // change the pack between the recorded rows.
        board.control({"drift", "off"});
    }
    {
        struct stat st {};
        // plug() renames its new link over this path, which would silently replace a regular file.
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            return usage_error(link + " exists and is not a symlink");
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // The signals must be blocked for signalfd to deliver them; otherwise their default action
    // would end the process with the link still in place. Blocking before plug() means a signal
    // that comes during setup stays pending until the loop reads it.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int sigfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::fprintf(stderr, "boardsim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    Line line(link);
    if (auto err = line.plug()) {
        std::fprintf(stderr, "boardsim: %s\n", err->c_str());
        return 1;
    }
    emit("ready " + line.pts());
    // Starts the replay clock at the ready line, so the time spent on setup does not skip rows.
    if (replay) replay->start = Clock::now();

    bool stdin_open = true;
    std::string stdin_buf;

    // One line for every change of the output, whatever changed it, so that a watcher can follow
    // the output from this process's lines alone.
    bool output_seen = board.power.panel_on;
    // Compares with the last value reported. output_seen starts from the state the options left,
    // so "--output on" causes no event.
    auto report_output = [&]() {
        if (board.power.panel_on == output_seen) return;
        output_seen = board.power.panel_on;
        emit(output_seen ? "event output on" : "event output off");
    };

    // Every non-blank line ends in exactly one reply, an ok, error or state line; any unplugged,
    // replugged or event line it causes comes before that reply.
    auto run_control = [&](const std::string& text) {
        auto w = words_of(text);
        if (w.empty()) return;
        if (w[0] == "unplug" || w[0] == "replug") {
            if (w.size() != 1) return emit("error " + w[0] + " takes no arguments");
            // A replug of a live line first takes it down, giving unplugged and then replugged. An
            // unplug of a line already down just answers ok.
            if (line.plugged()) {
                line.unplug();
                emit("unplugged");
            }
            if (w[0] == "replug") {
                if (auto err = line.plug()) return emit("error " + *err);
                emit("replugged " + line.pts());
            }
            return emit("ok " + text);
        }
        if (w[0] == "state") return emit("state " + board.describe());
        if (w[0] == "replay") {
            // replay off | replay FILE [speed X] [loop]
            if (w.size() == 2 && w[1] == "off") {
                // The pack keeps the values last applied, and the drift, switched off when the
                // replay began, is not switched on again here.
                replay.reset();
                return emit("ok " + text);
            }
            double x = 1;
            bool again = false;
            // Options start at the third word and may come in either order. An unknown word, or
            // speed without a factor, stops the loop early, so i differs from the word count and
            // the usage error follows.
            std::size_t i = 2;
            for (; i < w.size(); ++i) {
                if (w[i] == "loop") {
                    again = true;
                } else if (w[i] == "speed" && i + 1 < w.size()) {
                    char* end = nullptr;
                    x = std::strtod(w[++i].c_str(), &end);
                    if (*end != '\0') return emit("error bad speed: " + w[i]);
                } else {
                    break;
                }
            }
            if (w.size() < 2 || i != w.size())
                return emit("error usage: replay off | replay FILE [speed X] [loop]");
            // The new recording is loaded before the current replay is replaced, so a failed
            // command leaves the running one in force.
            auto loaded = load_replay(w[1], x, again);
            if (auto* e = std::get_if<std::string>(&loaded)) return emit("error " + *e);
            replay = std::move(std::get<Replay>(loaded));
            board.control({"drift", "off"});
            return emit("ok " + text);
        }
        if (w[0] == "help") {
            std::string h = boardsim::kControlHelp;
            // The help text spans several lines, but a reply must be a single line for whoever
            // reads the output.
            for (auto& c : h)
                if (c == '\n') c = ' ';
            return emit("ok " + h);
        }
        if (auto err = board.control(w)) return emit("error " + *err);
        report_output();
        emit("ok " + text);
    };

    auto answer = [&](const bms::Frame& req) {
        std::string name(boardsim::command_name(req[1]));
        emit("rx " + boardsim::hex(req.data(), req.size()) + " " + name);
        // The row must be applied before handle() builds the answer from the pack. The replay line
        // is printed even if the board then stays silent.
        if (replay && req[1] == bms::code(bms::Command::ReqTelemetry)) {
            auto [index, at_s] = replay->now(Clock::now());
            replay->apply(board, index);
            char text[64];
            std::snprintf(text, sizeof text, "replay %zu %.3f", index + 1, at_s);
            emit(text);
        }
        auto out = board.handle(req);
        if (out.frame.empty()) return emit("silent " + name + " " + out.note);
        if (!out.noise.empty()) {
            // Noise that did not fit is not logged, and the answer itself is attempted either way.
            if (line.write_all(out.noise)) emit("tx-noise " + boardsim::hex(out.noise));
        }
        std::string text = boardsim::hex(out.frame) + " " + name;
        if (!out.note.empty()) text += " " + out.note;
        // The write happens while the argument is evaluated, so by the time a tx line appears the
        // answer is already on the line.
        emit((line.write_all(out.frame) ? "tx " : "tx-drop ") + text);
        report_output();
    };

    bool running = true;
    while (running) {
        if (auto note = board.drift(Clock::now())) emit("event " + *note);

        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {sigfd, POLLIN, 0};
        // Positions in fds shift with what is open, so each index is recorded, and -1 means not
        // polled this time. The signal descriptor is always entry 0.
        int master_index = -1, stdin_index = -1;
        if (line.plugged())
            master_index = static_cast<int>(n), fds[n++] = {line.master(), POLLIN, 0};
        if (stdin_open) stdin_index = static_cast<int>(n), fds[n++] = {STDIN_FILENO, POLLIN, 0};

        // Without drift there is nothing to wake up for, so poll waits until a descriptor is
        // ready.
        int timeout = -1;
        if (auto next = board.next_drift()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
            // The cast to milliseconds drops the fraction, so one is added to avoid waking just
            // before the step and spinning: 2.7 ms left becomes 2 + 1 = 3. A step already overdue
            // gives 1.
            timeout = static_cast<int>(std::max<long long>(0, ms.count()) + 1);
        }
        if (::poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "boardsim: poll: %s\n", std::strerror(errno));
            break;
        }

        if (fds[0].revents & POLLIN) {
            // Only the flag is set; input already reported by this poll is still handled before
            // the loop ends.
            signalfd_siginfo si{};
            if (::read(sigfd, &si, sizeof si) == sizeof si) running = false;
        }
        // Standard input is handled after this block, so an unplug command cannot invalidate the
        // descriptor between poll and this read.
        if (master_index >= 0 && fds[master_index].revents) {
            std::uint8_t buf[256];
            // Anything beyond 256 bytes stays in the pty and makes the next poll return at once.
            ssize_t got = ::read(line.master(), buf, sizeof buf);
            if (got > 0) {
                for (auto& piece : line.feed(buf, static_cast<std::size_t>(got))) {
                    if (!piece.frame) {
                        emit("rx-junk " + boardsim::hex(piece.bytes));
                        continue;
                    }
                    bms::Frame f{};
                    std::copy(piece.bytes.begin(), piece.bytes.end(), f.begin());
                    answer(f);
                }
            }
            // EAGAIN and EIO need no action: the simulator holds the slave end, so the line
            // stays up whatever the other side does.
        }
        if (stdin_index >= 0 && fds[stdin_index].revents) {
            char buf[512];
            ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // A closed input stays readable for ever, so it is dropped from the poll set to
                // keep the loop from spinning.
                stdin_open = false;
                // A last command without a newline still runs.
                if (!stdin_buf.empty()) run_control(stdin_buf), stdin_buf.clear();
                continue;
            }
            // Reads need not match lines: "set soc 5" followed by "0\n" has to run as the single
            // command "set soc 50".
            stdin_buf.append(buf, static_cast<std::size_t>(got));
            std::size_t nl;
            while ((nl = stdin_buf.find('\n')) != std::string::npos) {
                std::string cmd = stdin_buf.substr(0, nl);
                stdin_buf.erase(0, nl + 1);
                // Lets input with CR LF line ends work, and keeps the CR out of the echoed ok
                // line.
                if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
                run_control(cmd);
            }
        }
    }

    // Works whether or not the line is plugged at this point, since both removing the link and
    // closing check first.
    line.unplug();
    emit("stopped");
    return 0;
}
