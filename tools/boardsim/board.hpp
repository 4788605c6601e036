// The simulated battery board: its state, the answer it gives to each request frame, and the
// control vocabulary that tests use to change it while it runs. No I/O happens here; the
// program around it owns the pseudo-terminal and prints what the board returns.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bms/frame.hpp"

namespace boardsim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The values reported in the telemetry frame.
struct Pack {
    std::uint16_t voltage_mv = 25200;
    std::int16_t current_ma = 1500;  // magnitude used by the drift; sign follows its phase
    std::uint16_t remain_mah = 8000;
    std::uint32_t work_state = 0;
    std::uint16_t charge_count = 12;
    std::array<std::uint16_t, 6> cells_mv{4200, 4200, 4200, 4200, 4200, 4200};
    bool cells_explicit = false;  // otherwise every cell follows voltage / 6
    int temperature_c = 25;
    std::uint8_t soc = 80;
    std::uint8_t soh = 100;
};

// The switchable parts of the power-status byte, and the power-key flag.
struct Power {
    bool panel_on = false;
    bool battery_present = true;
    bool key_enabled = true;
    bool key_pressed = false;  // a long press started the board's own shutdown
    bool shutting_down = false;
    std::uint8_t extra_bits = 0;  // any other bits to report (pv, 24 V, aux, ...)
};

// Faults the service has to cope with.
struct Faults {
    bool silent = false;
    std::set<std::uint8_t> silent_for;
    bool zero = false;
    bool quirk = false;  // power-status checksum is the sum minus 0x60
    bool refuse_on = false;
    bool stuck_on = false;
    unsigned noise_every = 0;   // noise bytes before every N-th answer, 0 = never
    unsigned badsum_every = 0;  // wrong checksum on every N-th answer, 0 = never
};

// What the board does with one request: an answer to write (possibly preceded by noise),
// or nothing, and a short note for the log line.
struct Outcome {
    Bytes noise;
    Bytes frame;  // empty: the board stays silent
    std::string note;
};

// Name of a command code, "?" when there is none.
std::string_view command_name(std::uint8_t code);

// Bytes as upper-case hexadecimal pairs separated by spaces.
std::string hex(const std::uint8_t* data, std::size_t n);
inline std::string hex(const Bytes& b) {
    return hex(b.data(), b.size());
}

class Board {
  public:
    explicit Board(Clock::time_point start);

    // Answer one well-formed 5-byte request frame.
    Outcome handle(const bms::Frame& request);

    // Advance the slowly changing pack to `now`; returns a note when the current's sign flipped.
    std::optional<std::string> drift(Clock::time_point now);
    // Time of the next drift step, if drifting.
    std::optional<Clock::time_point> next_drift() const;

    // Runs one control command (words already split). Returns an error text, or nothing on
    // success. Commands that act on the line (unplug, replug) are not handled here.
    std::optional<std::string> control(const std::vector<std::string>& words);

    std::uint8_t power_status() const;
    std::string describe() const;  // one-line summary for the "state" command

    Pack pack;
    Power power;
    Faults faults;
    // A firmware that answers ReqPowerStatus. 10.17, the old firmware of the units in the
    // field, never answers it; answers_power_status() says which kind is set.
    std::uint8_t fw_major = 10;
    std::uint8_t fw_minor = 20;
    bool answers_power_status() const;

    Bytes telemetry_data() const;  // the 27 data bytes of the telemetry answer

  private:
    Bytes finish(std::uint8_t code, const Bytes& data, std::string& note);
    void set_cycle(unsigned seconds, Clock::time_point now);

    unsigned answers_ = 0;
    std::uint32_t noise_state_ = 0x2545F491u;
    unsigned cycle_s_ = 60;  // charge for cycle_s_, then discharge for cycle_s_; 0 = static
    Clock::time_point cycle_start_;
    Clock::time_point next_step_;
    bool charging_ = true;
};

// The control vocabulary, as printed by --help.
extern const char* const kControlHelp;

}  // namespace boardsim
