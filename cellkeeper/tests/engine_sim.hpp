// Random sessions of the transaction engine on simulated time: a simulated board (latency,
// silence, noise, link drops, firmware without power status, refused switch-on), clients on
// both buses (acquiring, renewing, releasing, leaving), legacy calls, board commands and
// shutdown, bursts of board commands (then often leaving) and a board that leaves them
// unanswered, several connections of one user and connections of unknown users, links gone
// for longer than a command waits, with the engine's promises checked after every step.
//
//   ck::sim::World w;                 // or World(options)
//   w.apply(kind, arg);               // one operation; every value of both is valid
//   if (auto v = w.violation()) ...   // the first broken promise, with the session's transcript
//
// The loop task is modelled as it runs: inputs at the current time, a timer step at the wake
// time but at least 1 ms after the previous one, board answers when they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ck::sim {

// How long the board must have answered, with no lease held, before its output must be off.
inline constexpr std::uint64_t kOffBoundMs = 8000;
// How long a request may stay unanswered while the service runs.
inline constexpr std::uint64_t kAnswerBoundMs = 120000;
// How late a due telemetry or power-key poll may go out while the board answers polls promptly,
// however many client commands wait (a poll is due at most its period after the previous one
// went out).
inline constexpr std::uint64_t kPollLateBoundMs = 5000;

class World {
  public:
    World();
    ~World();
    World(World&&) noexcept;
    World& operator=(World&&) noexcept;

    // One operation of the session: `kind` picks what happens (taken modulo the number of
    // operations), `arg` its details (client, duration, ...).
    void apply(std::uint8_t kind, std::uint32_t arg);

    // The first broken promise, followed by the session's transcript; nullopt while all hold.
    std::optional<std::string> violation() const;

    // The operations applied so far, one line each.
    std::string transcript() const;

    // Simulated time, in ms.
    std::uint64_t now() const;

    // The latest a telemetry or power-key poll went out after it was due, in ms, among the
    // polls judged by the poll promise (a figure for the report).
    std::uint64_t worst_poll_lateness() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ck::sim
