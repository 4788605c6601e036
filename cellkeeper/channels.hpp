// The channels and the publication that link the service's tasks, with their element types.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "bms/frame.hpp"
#include "engine/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace ck {

// Element of the request channel: what to do, and where to answer (if anyone waits).
struct Request {
    RequestKind kind;
    runtime::oneshot::Sender<Reply> reply;  // empty when nobody waits for an answer
    bool legacy_call = false;               // a legacy method: counted before its work
};

inline constexpr std::size_t kFrameCapacity = 16;
inline constexpr std::size_t kTransportCapacity = 64;
inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kRequestCapacity = 64;

using FrameTx = runtime::Sender<bms::Frame>;
using FrameRx = runtime::Receiver<bms::Frame>;
using TransportTx = runtime::Sender<TransportEvent>;
using TransportRx = runtime::Receiver<TransportEvent>;
using EventTx = runtime::Sender<ServiceEvent>;
using EventRx = runtime::Receiver<ServiceEvent>;
using RequestTx = runtime::Sender<Request>;
using RequestRx = runtime::Receiver<Request>;
using StatePublisher = runtime::Publisher<BoardState>;
using StateSubscriber = runtime::Subscriber<BoardState>;

// The service clock: whole milliseconds on the monotonic clock since its creation, saturating.
class ServiceClock {
  public:
    using clock = std::chrono::steady_clock;
    ServiceClock() : start_(clock::now()) {}
    explicit ServiceClock(clock::time_point start) : start_(start) {}

    Millis now() const { return to_millis(clock::now()); }
    Millis to_millis(clock::time_point t) const {
        if (t <= start_) return 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
        return ms < 0 ? 0 : static_cast<Millis>(ms);
    }
    clock::time_point to_time_point(Millis ms) const {
        constexpr auto kMax = std::chrono::milliseconds::max().count();
        if (ms > static_cast<Millis>(kMax)) return clock::time_point::max();
        auto d = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
        if (start_ > clock::time_point::max() - d) return clock::time_point::max();
        return start_ + d;
    }
    clock::time_point start() const { return start_; }

  private:
    clock::time_point start_;
};

}  // namespace ck
