/*
 * Simulates a battery board: requests come in as frames, and answers go out as bytes built from
 * settable pack, power and fault state. handle() looks the command up in a table, lets the entry
 * change the state or read it, then has finish() frame the data and spoil the checksum where a
 * fault asks for it. control() edits the same state from text commands, so a change shows in the
 * next answer. drift() moves charge and current along a timetable that set_cycle() lays down, and
 * works only from the times it is given.
 */
#include "board.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>

namespace boardsim {
namespace {

using bms::Command;
// Power-status bits the board drives itself.
namespace bit {
constexpr std::uint8_t kPanel10aOn = 1u << 5;
constexpr std::uint8_t kBatteryPresent = 1u << 3;
constexpr std::uint8_t kPowerKeyEnabled = 1u << 1;
constexpr std::uint8_t kShuttingDown = 1u << 0;
}  // namespace bit

// High byte first. Signed values go through a cast to uint16_t and so travel as two's complement:
// a current of -1500 is 0xFA24 and is sent as FA 24.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Whole-string integer parse accepting decimal, 0x hexadecimal and a leading minus.
std::optional<long long> parse_int(const std::string& s, long long lo, long long hi) {
    if (s.empty()) return std::nullopt;
    // strtoll reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    // The end pointer must have moved and must stand on the terminator, so "12x" fails as a whole
    // instead of reading as 12. The range check makes the narrowing casts in the callers lossless.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

// Matches exactly, including case. An empty result is not yet an error for every caller: noise and
// badsum go on to try the word as a count.
std::optional<bool> parse_switch(const std::string& s) {
    if (s == "on" || s == "1" || s == "true") return true;
    if (s == "off" || s == "0" || s == "false") return false;
    return std::nullopt;
}

// Keeps empty pieces and returns at least one element: "10.20" gives "10" and "20", and "3," gives
// "3" and "". Callers rely on parse_int to refuse the empty ones.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t next = s.find(sep, pos);
        // For the last piece next is npos, and npos - pos is still larger than what is left, so
        // substr takes the rest of the string.
        out.push_back(s.substr(pos, next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return out;
}

Bytes ack(bool accepted) {
    return Bytes{static_cast<std::uint8_t>(accepted ? 1 : 0)};
}

// What the board does for each command: one entry per code, with the name it is logged under.
struct CommandEntry {
    // Matched against the second byte of a request and repeated in the answer. Codes must be
    // unique, since both lookups stop at the first match.
    std::uint8_t code;
    std::string_view name;
    // A plain function pointer, so entries must be lambdas without captures; everything they
    // change has to be reached through the Board argument.
    Bytes (*answer)(Board& board, std::uint8_t arg);  // the answer's data bytes
};

constexpr CommandEntry kCommands[] = {
    {0x01, "ReqVersion",
     [](Board& b, std::uint8_t) {
         return Bytes{b.fw_major, b.fw_minor};
     }},
    {0x02, "ReqTelemetry", [](Board& b, std::uint8_t) { return b.telemetry_data(); }},
    {0x03, "ReqPowerStatus", [](Board& b, std::uint8_t) { return Bytes{b.power_status()}; }},
    {0x11, "Panel10aOff",
     [](Board& b, std::uint8_t) {
         // With stuck_on the request is still acknowledged as accepted, but the output flag stays
         // set, so only a later power status shows that nothing was switched off.
         if (!b.faults.stuck_on) b.power.panel_on = false;
         return ack(true);
     }},
    {0x12, "Panel10aOn",
     [](Board& b, std::uint8_t) {
         // The refusal comes before the state change: the answer carries 0 and the output keeps
         // whatever state it had.
         if (b.faults.refuse_on) return ack(false);
         b.power.panel_on = true;
         return ack(true);
     }},
    {0x13, "ReqPowerKeyState",
     [](Board& b, std::uint8_t) { return Bytes{static_cast<std::uint8_t>(b.power.key_pressed)}; }},
    {0x14, "AckShutdown", [](Board&, std::uint8_t) { return ack(true); }},
    {0x31, "RequestShutdown",
     [](Board& b, std::uint8_t) {
         b.power.shutting_down = true;
         return ack(true);
     }},
    {0xF1, "SetPowerKey",
     [](Board& b, std::uint8_t arg) {
         // The only entry that reads arg; any nonzero value enables the key.
         b.power.key_enabled = arg != 0;
         return ack(true);
     }},
};

}  // namespace

// The view points into the constant table or at a literal, so it stays valid for the whole run.
std::string_view command_name(std::uint8_t code) {
    for (const auto& c : kCommands)
        if (c.code == code) return c.name;
    return "?";
}

std::string hex(const std::uint8_t* data, std::size_t n) {
    std::string out;
    // Room for a space, two digits and the terminator. The first byte has no space before it, so
    // the bytes 03 and 0A give "03 0A".
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", data[i]);
        out += buf;
    }
    return out;
}

// Runs the default cycle length through set_cycle() so that the direction and the first step time
// are set before drift() is asked for anything.
Board::Board(Clock::time_point start) {
    set_cycle(cycle_s_, start);
}

bool Board::answers_power_status() const {
    return !(fw_major == 10 && fw_minor == 17);
}

// Starts from the extra bits and then forces the driven bits on or off, so extras cannot fake an
// output, battery or key state. Shutting-down is the exception, where either source sets it. With
// extra bits 0xFF and all flags off the result is 0xD5: bits 5, 3 and 1 are cleared and bit 0
// stays.
std::uint8_t Board::power_status() const {
    std::uint8_t s = power.extra_bits;
    auto assign = [&s](std::uint8_t mask, bool on) {
        s = static_cast<std::uint8_t>(on ? (s | mask) : (s & ~mask));
    };
    assign(bit::kPanel10aOn, power.panel_on);
    assign(bit::kBatteryPresent, power.battery_present);
    assign(bit::kPowerKeyEnabled, power.key_enabled);
    assign(bit::kShuttingDown, power.shutting_down || (power.extra_bits & bit::kShuttingDown));
    return s;
}

Bytes Board::telemetry_data() const {
    Bytes d;
    // Five 16-bit values or groups aside, the sum is: voltage, current and remaining capacity 6
    // bytes, work state 4, charge count 2, six cells 12, and three single bytes, 27 in all.
    // Receivers depend on this order.
    d.reserve(27);
    std::uint16_t voltage = faults.zero ? 0 : pack.voltage_mv;
    put16(d, voltage);
    put16(d, static_cast<std::uint16_t>(pack.current_ma));
    put16(d, pack.remain_mah);
    for (int shift = 24; shift >= 0; shift -= 8)
        d.push_back(static_cast<std::uint8_t>(pack.work_state >> shift));
    put16(d, pack.charge_count);
    for (std::uint16_t cell : pack.cells_mv) {
        std::uint16_t mv = cell;
        // Until cells are set by hand they follow the pack voltage, so 25200 mV gives 4200 mV for
        // each cell.
        if (!pack.cells_explicit) mv = static_cast<std::uint16_t>(pack.voltage_mv / 6);
        put16(d, faults.zero ? 0 : mv);
    }
    // The offset of 45 lets negative temperatures fit an unsigned byte: -45 is sent as 0, 25 as 70
    // and 210 as 255.
    d.push_back(static_cast<std::uint8_t>(std::clamp(pack.temperature_c + 45, 0, 255)));
    d.push_back(pack.soc);
    d.push_back(pack.soh);
    return d;
}

// Frames the data and applies the checksum faults.
Bytes Board::finish(std::uint8_t code, const Bytes& data, std::string& note) {
    Bytes f;
    f.reserve(data.size() + 4);
    f.push_back(bms::kHeader);
    f.push_back(code);
    // The length covers the whole frame: header, code, this byte and the checksum add 4 to the
    // data. A telemetry answer of 27 bytes therefore says 31.
    f.push_back(static_cast<std::uint8_t>(data.size() + 4));
    for (std::uint8_t b : data)
        f.push_back(b);  // insert() trips a false -Warray-bounds in g++ 12
    std::uint8_t sum = bms::checksum(std::span<const std::uint8_t>(f.data(), f.size()));
    // Counted before the test, so with badsum_every at 3 the third, sixth and ninth answers are
    // spoiled. Requests left unanswered do not get here and do not count.
    ++answers_;
    if (faults.badsum_every != 0 && answers_ % faults.badsum_every == 0) {
        // Wrong for every rule, and never a header byte that would split the stream.
        std::uint8_t bad = static_cast<std::uint8_t>(sum + 1);
        if (bad == bms::kHeader) bad = static_cast<std::uint8_t>(sum + 2);
        f.push_back(bad);
        note = "badsum";
    } else if (faults.quirk && code == bms::code(Command::ReqPowerStatus)) {
        // Wraps modulo 256: a sum of 0x20 becomes 0xC0. A badsum hit on the same answer takes
        // precedence over this.
        f.push_back(static_cast<std::uint8_t>(sum - 0x60));
        note = "quirk";
    } else {
        f.push_back(sum);
    }
    return f;
}

// Reads request[1] as the code and request[3] as the argument before any check, so the frame must
// hold at least four bytes. An answer that is held back leaves out.frame as it was constructed and
// gives the reason in out.note.
Outcome Board::handle(const bms::Frame& request) {
    const std::uint8_t code = request[1];
    const std::uint8_t arg = request[3];
    Outcome out;
    // These checks come before the table lookup, so an ignored command has no effect either:
    // Panel10aOn sent to a silent board does not switch the output.
    if (faults.silent) {
        out.note = "silent";
        return out;
    }
    if (faults.silent_for.contains(code)) {
        out.note = "silent-for";
        return out;
    }
    if (code == bms::code(Command::ReqPowerStatus) && !answers_power_status()) {
        out.note = "old-firmware";
        return out;
    }

    for (const auto& e : kCommands) {
        if (e.code != code) continue;
        Bytes data = e.answer(*this, arg);
        // finish() has not counted this answer yet, hence the + 1; noise and badsum with the same
        // N then hit the same answer.
        if (faults.noise_every != 0 && (answers_ + 1) % faults.noise_every == 0) {
            // One to four bytes, the count taken from the state left by the previous run. The
            // generator uses no outside randomness, so the noise can be repeated from the same
            // starting state.
            std::size_t n = 1 + (noise_state_ % 4);
            for (std::size_t i = 0; i < n; ++i) {
                noise_state_ = noise_state_ * 1664525u + 1013904223u;
                auto b = static_cast<std::uint8_t>(noise_state_ >> 24);
                // A header byte inside the noise could be taken for the start of a frame, so it is
                // replaced.
                if (b == bms::kHeader) b = 0x5A;
                out.noise.push_back(b);
            }
        }
        out.frame = finish(code, data, out.note);
        return out;
    }
    out.note = "unknown-command";
    return out;
}

// Starts a new half cycle at now, in the direction given by the sign of the current, with zero
// counting as charging. The step is a tenth of the half cycle but at least one second: 60 s gives
// 6 s steps, and 5 s gives 1 s instead of 0.5 s. Zero seconds stops the drift.
void Board::set_cycle(unsigned seconds, Clock::time_point now) {
    cycle_s_ = seconds;
    cycle_start_ = now;
    charging_ = pack.current_ma >= 0;
    next_step_ = now + std::chrono::milliseconds(std::max(1000u, seconds * 100u));
}

std::optional<Clock::time_point> Board::next_drift() const {
    if (cycle_s_ == 0) return std::nullopt;
    return next_step_;
}

std::optional<std::string> Board::drift(Clock::time_point now) {
    if (cycle_s_ == 0) return std::nullopt;
    std::optional<std::string> note;
    // Must be the same formula as in set_cycle(), which places the first step.
    const auto step = std::chrono::milliseconds(std::max(1000u, cycle_s_ * 100u));
    // Catches up one step at a time after a late call, so the charge ends where punctual calls
    // would have left it. If several reversals fall in one call, only the last is reported.
    while (now >= next_step_) {
        // The direction turns before the charge moves. With 60 s cycles starting at 0, the steps
        // at 6 to 54 s add nine points, and the step at 60 s reverses and already takes one off.
        if (next_step_ - cycle_start_ >= std::chrono::seconds(cycle_s_)) {
            charging_ = !charging_;
            // Uses the planned time, not now, so late calls do not shift later reversals.
            cycle_start_ = next_step_;
            int magnitude = std::abs(static_cast<int>(pack.current_ma));
            pack.current_ma = static_cast<std::int16_t>(charging_ ? magnitude : -magnitude);
            note = charging_ ? "charging" : "discharging";
        }
        if (charging_ && pack.soc < 100) ++pack.soc;
        if (!charging_ && pack.soc > 0) --pack.soc;
        next_step_ += step;
    }
    return note;
}

// Prints the stored settings, not what telemetry would send: with the zero fault on, voltage and
// cells still show their real values. Only the status byte is computed as in an answer.
std::string Board::describe() const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "fw=%u.%02u voltage=%u current=%d remain=%u soc=%u soh=%u temperature=%d "
                  "work_state=0x%08X charge_count=%u cells=%u,%u,%u,%u,%u,%u status=0x%02X "
                  "key_pressed=%d silent=%d zero=%d quirk=%d refuse_on=%d stuck_on=%d noise=%u "
                  "badsum=%u drift=%u",
                  fw_major, fw_minor, pack.voltage_mv, pack.current_ma, pack.remain_mah, pack.soc,
                  pack.soh, pack.temperature_c, pack.work_state, pack.charge_count,
                  pack.cells_explicit ? pack.cells_mv[0] : pack.voltage_mv / 6,
                  pack.cells_explicit ? pack.cells_mv[1] : pack.voltage_mv / 6,
                  pack.cells_explicit ? pack.cells_mv[2] : pack.voltage_mv / 6,
                  pack.cells_explicit ? pack.cells_mv[3] : pack.voltage_mv / 6,
                  pack.cells_explicit ? pack.cells_mv[4] : pack.voltage_mv / 6,
                  pack.cells_explicit ? pack.cells_mv[5] : pack.voltage_mv / 6, power_status(),
                  power.key_pressed, faults.silent, faults.zero, faults.quirk, faults.refuse_on,
                  faults.stuck_on, faults.noise_every, faults.badsum_every, cycle_s_);
    std::string s = buf;
    if (!faults.silent_for.empty()) {
        s += " silent_for=";
        bool first = true;
        for (auto c : faults.silent_for) {
            std::snprintf(buf, sizeof buf, first ? "0x%02X" : ",0x%02X", c);
            s += buf;
            first = false;
        }
    }
    return s;
}

// Returns nothing on success and the error text otherwise. The word list must not be empty,
// because w[0] is read without a check.
std::optional<std::string> Board::control(const std::vector<std::string>& w) {
    const auto now = Clock::now();
    // The count includes the command word, so need(2) means one argument.
    auto need = [&w](std::size_t n) -> std::optional<std::string> {
        if (w.size() != n) return "wrong number of arguments for '" + w[0] + "'";
        return std::nullopt;
    };
    // Commands of the form `NAME on|off` that flip one flag.
    struct Flag {
        std::string_view name;
        bool* flag;
    };
    // Rebuilt on each call because the pointers lead into this very board; a static table would
    // stay tied to the first one.
    const Flag flags[] = {
        {"silent", &faults.silent},
        {"zero", &faults.zero},
        {"quirk", &faults.quirk},
        {"refuse-on", &faults.refuse_on},
        {"stuck-on", &faults.stuck_on},
        {"output", &power.panel_on},
        {"battery", &power.battery_present},
        {"key", &power.key_enabled},
    };
    for (const auto& f : flags) {
        if (w[0] != f.name) continue;
        if (auto e = need(2)) return e;
        auto v = parse_switch(w[1]);
        if (!v) return "expected on or off: " + w[1];
        *f.flag = *v;
        return std::nullopt;
    }

    if (w[0] == "press" || w[0] == "clear-press") {
        if (auto e = need(1)) return e;
        power.key_pressed = w[0] == "press";
        // Pressing also raises the shutting-down bit, and clear-press drops it even if
        // RequestShutdown had set it.
        power.shutting_down = power.key_pressed;
        return std::nullopt;
    }
    if (w[0] == "noise" || w[0] == "badsum") {
        if (auto e = need(2)) return e;
        unsigned& every = w[0] == "noise" ? faults.noise_every : faults.badsum_every;
        if (auto v = parse_switch(w[1])) {
            every = *v ? 1 : 0;
        } else if (auto n = parse_int(w[1], 0, 1000000)) {
            every = static_cast<unsigned>(*n);
        } else {
            return "expected a count or on/off: " + w[1];
        }
        return std::nullopt;
    }
    if (w[0] == "silent-for") {
        if (auto e = need(2)) return e;
        // Collected apart and moved in only when the whole list has parsed, so a bad code leaves
        // the previous set in force. "none" leaves this empty and so clears the set.
        std::set<std::uint8_t> codes;
        if (w[1] != "none") {
            for (const auto& item : split(w[1], ',')) {
                auto c = parse_int(item, 0, 255);
                if (!c) return "bad command code: " + item;
                codes.insert(static_cast<std::uint8_t>(*c));
            }
        }
        faults.silent_for = std::move(codes);
        return std::nullopt;
    }
    if (w[0] == "drift") {
        if (auto e = need(2)) return e;
        auto v = parse_switch(w[1]);
        if (!v) return "expected on or off: " + w[1];
        // Turning on keeps a running cycle length but restarts its phase. Turning off stores 0, so
        // the next "on" uses 60 s whatever the length was before.
        set_cycle(*v ? (cycle_s_ != 0 ? cycle_s_ : 60) : 0, now);
        return std::nullopt;
    }
    if (w[0] == "cycle") {
        if (auto e = need(2)) return e;
        auto v = parse_int(w[1], 0, 86400);
        if (!v) return "bad cycle: " + w[1];
        set_cycle(static_cast<unsigned>(*v), now);
        return std::nullopt;
    }
    if (w[0] != "set") return "unknown command '" + w[0] + "'";
    if (auto e = need(3)) return e;

    const std::string& field = w[1];
    const std::string& value = w[2];
    if (field == "fw") {
        auto parts = split(value, '.');
        std::optional<long long> a, b;
        // With any other number of parts both stay empty and the check below refuses the value, as
        // for "10.17.3".
        if (parts.size() == 2) a = parse_int(parts[0], 0, 255), b = parse_int(parts[1], 0, 255);
        if (!a || !b) return "expected MAJOR.MINOR: " + value;
        fw_major = static_cast<std::uint8_t>(*a);
        fw_minor = static_cast<std::uint8_t>(*b);
        return std::nullopt;
    }
    if (field == "cells") {
        auto parts = split(value, ',');
        if (parts.size() != 1 && parts.size() != 6) return "expected one or six cell values";
        for (std::size_t i = 0; i < 6; ++i) {
            auto v = parse_int(parts[parts.size() == 1 ? 0 : i], 0, 65535);
            if (!v) return "bad cell value: " + value;
            pack.cells_mv[i] = static_cast<std::uint16_t>(*v);
        }
        // From here on the cells no longer follow the pack voltage, and a later "set voltage" does
        // not bring that back.
        pack.cells_explicit = true;
        return std::nullopt;
    }
    struct Numeric {
        std::string_view name;
        long long lo, hi;
        std::function<void(Board&, long long)> apply;
    };
    // Can be static, unlike the flag table, because each entry gets the board as an argument. The
    // limits keep every cast within its type.
    static const Numeric numerics[] = {
        {"voltage", 0, 65535,
         [](Board& b, long long v) { b.pack.voltage_mv = static_cast<std::uint16_t>(v); }},
        {"current", -32768, 32767,
         [](Board& b, long long v) {
             b.pack.current_ma = static_cast<std::int16_t>(v);
             // A running drift would flip the sign of this current at the next reversal, so the
             // drift is stopped to hold the value; soc does the same below.
             b.set_cycle(0, Clock::now());
         }},
        {"remain", 0, 65535,
         [](Board& b, long long v) { b.pack.remain_mah = static_cast<std::uint16_t>(v); }},
        {"soc", 0, 255,
         [](Board& b, long long v) {
             b.pack.soc = static_cast<std::uint8_t>(v);
             b.set_cycle(0, Clock::now());
         }},
        {"soh", 0, 255, [](Board& b, long long v) { b.pack.soh = static_cast<std::uint8_t>(v); }},
        {"temperature", -45, 210, [](Board& b, long long v) { b.pack.temperature_c = int(v); }},
        {"work_state", 0, 0xFFFFFFFFLL,
         [](Board& b, long long v) { b.pack.work_state = static_cast<std::uint32_t>(v); }},
        {"charge_count", 0, 65535,
         [](Board& b, long long v) { b.pack.charge_count = static_cast<std::uint16_t>(v); }},
        {"status_extra", 0, 255,
         [](Board& b, long long v) { b.power.extra_bits = static_cast<std::uint8_t>(v); }},
    };
    for (const auto& n : numerics) {
        if (field != n.name) continue;
        auto v = parse_int(value, n.lo, n.hi);
        if (!v) return "bad value for " + field + ": " + value;
        n.apply(*this, *v);
        return std::nullopt;
    }
    // `set NAME VALUE` also reaches the one-argument commands: `set output on` = `output on`.
    if (field != "set") {
        // Goes one level deep at most: the inner call has two words and a first word other than
        // "set", so it returns before this point.
        auto err = control({field, value});
        // Recognises an unmatched name by the start of the error text, so that wording must change
        // in both places together. Other errors pass through: "set output maybe" reports that on
        // or off was expected.
        if (!err || err->rfind("unknown command", 0) != 0) return err;
    }
    return "unknown field '" + field + "'";
}

// control() has no branch for unplug, replug or state and would answer "unknown command", so those
// lines have to be handled before it is called.
const char* const kControlHelp =
    R"(Control commands (one per line on standard input; answered "ok <line>" or "error <text>"):
  set voltage MV          pack voltage; cells follow voltage/6 unless set
  set current MA          signed current (positive = charging); stops the drift
  set remain MAH          remaining capacity
  set soc PCT             state of charge; stops the drift
  set soh PCT             state of health
  set temperature C       -45..210
  set cells MV[,MV x5]    one value for all six cells, or six values
  set work_state WORD     protection/alarm word, e.g. 0x81000005
  set charge_count N
  set fw MAJOR.MINOR      firmware version, e.g. 10.20; 10.17 never answers ReqPowerStatus
  set status_extra BYTE   extra power-status bits (pv 0x80, 24 V 0x40, aux 0x10, ...)
  set NAME VALUE          also runs any one-argument command below: set output on
  drift on|off            slowly changing pack (charge, then discharge, soc drifting)
  cycle SECONDS           length of each charge/discharge half cycle; 0 stops the drift
  silent on|off           answer nothing at all
  silent-for CODES|none   answer nothing to these command codes, e.g. 0x03,0x12
  zero on|off             telemetry with voltage and all six cells 0
  quirk on|off            power-status checksum is the sum minus 0x60
  refuse-on on|off        Panel10aOn acknowledged with accepted = 0, output stays off
  stuck-on on|off         Panel10aOff acknowledged but the output (bit 5) stays on
  noise N|on|off          1-4 noise bytes (never 0xA0) before every N-th answer
  badsum N|on|off         wrong checksum on every N-th answer
  output on|off           force the 10 A output (power-status bit 5)
  battery on|off          battery present (bit 3)
  key on|off              power key enabled (bit 1)
  press                   long press of the power key: key flag and shutting-down bit set
  clear-press             clear the key flag and the shutting-down bit
  unplug                  close the line (the service reads end of data); removes the link
  replug                  new pseudo-terminal, link re-pointed to it
  state                   print the current state as one "state ..." line
)";

}  // namespace boardsim
