#include "service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "logging.hpp"
#include "runtime/wakeup.hpp"

namespace ck {

namespace {

using namespace std::chrono_literals;
using ck::log::Level;

constexpr std::string_view kTarget = "cellkeeper::service";
constexpr Millis kFirstStep = 100;

Level level_of(EventLevel l) {
    switch (l) {
        case EventLevel::Debug:
            return Level::Debug;
        case EventLevel::Info:
            return Level::Info;
        case EventLevel::Warn:
            break;
    }
    return Level::Warn;
}

// The event's log line, with however many fields it carries.
void log_event(const ServiceEvent& event) {
    EventLine line = describe(event);
    Level level = level_of(line.level);
    if (!ck::log::enabled(level, kTarget)) return;
    auto field = [&](std::size_t i) {
        return ck::log::Field{line.fields[i].first, line.fields[i].second};
    };
    switch (line.fields.size()) {
        case 0:
            ck::log::write(level, kTarget, line.message);
            break;
        case 1:
            ck::log::write(level, kTarget, line.message, {field(0)});
            break;
        case 2:
            ck::log::write(level, kTarget, line.message, {field(0), field(1)});
            break;
        case 3:
            ck::log::write(level, kTarget, line.message, {field(0), field(1), field(2)});
            break;
        default:
            ck::log::write(level, kTarget, line.message, {field(0), field(1), field(2), field(3)});
            break;
    }
}

// Reply slots of requests still waiting for an answer, by request id.
class PendingAnswers {
  public:
    void add(std::uint64_t id, runtime::oneshot::Sender<Reply> slot) {
        slots_.emplace_back(id, std::move(slot));
    }

    // Delivers the reply to the slot of `id`, if it is pending; otherwise drops it.
    void answer(std::uint64_t id, Reply reply) {
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [id](const auto& entry) { return entry.first == id; });
        if (it == slots_.end()) return;
        auto slot = std::move(it->second);
        slots_.erase(it);
        slot.send(std::move(reply));
    }

    void clear() { slots_.clear(); }

  private:
    std::vector<std::pair<std::uint64_t, runtime::oneshot::Sender<Reply>>> slots_;
};

}  // namespace

asio::awaitable<void> run_loop(Engine engine, ServiceClock clock, RequestRx requests_in,
                               TransportRx transport_in, FrameTx frames, StatePublisher state,
                               EventTx events) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Wakeup wake(ex);
    // Declared after the wake-up so that they detach before it goes.
    RequestRx requests = std::move(requests_in);
    TransportRx transport = std::move(transport_in);
    requests.attach(wake);
    transport.attach(wake);

    std::minstd_rand rng(std::random_device{}());
    PendingAnswers pending;
    std::uint64_t next_id = 1;
    Millis wake_at = clock.now() + kFirstStep;
    // When the last timer step ran. The next one comes at the wake time but no sooner than
    // 1 ms after it, so that a wake time in the past cannot make the loop spin. Other inputs
    // do not move it: a due timer step is never postponed by a stream of them.
    auto last_tick = ServiceClock::clock::time_point::min();

    for (;;) {
        const auto floor = last_tick == ServiceClock::clock::time_point::min()
                               ? last_tick
                               : last_tick + std::chrono::milliseconds(1);
        const auto deadline = std::max(clock.to_time_point(wake_at), floor);
        std::optional<Input> input;
        bool closed = false;
        while (!input && !closed) {
            wake.take_pending();
            // A due timer step goes first; the two channels then start at a random one.
            if (ServiceClock::clock::now() >= deadline) {
                input.emplace(Tick{});
                last_tick = ServiceClock::clock::now();
                break;
            }
            const unsigned first = static_cast<unsigned>(rng() % 2);
            for (unsigned k = 0; k < 2 && !input && !closed; ++k) {
                if ((first + k) % 2 == 0) {
                    auto got = transport.try_receive();
                    if (auto* ev = std::get_if<TransportEvent>(&got)) {
                        input.emplace(std::move(*ev));
                    } else {
                        closed = std::holds_alternative<runtime::Closed>(got);
                    }
                } else {
                    auto got = requests.try_receive();
                    if (auto* request = std::get_if<Request>(&got)) {
                        const std::uint64_t id = next_id++;
                        if (request->reply) pending.add(id, std::move(request->reply));
                        // A client's own release needs no board work: answered at once.
                        if (std::holds_alternative<req::ReleaseByClient>(request->kind)) {
                            pending.answer(id, Reply::success(0));
                        }
                        input.emplace(
                            RequestInput{id, std::move(request->kind), request->legacy_call});
                    } else {
                        closed = std::holds_alternative<runtime::Closed>(got);
                    }
                }
            }
            if (!input && !closed) (void)co_await wake.wait_until(deadline);
        }
        if (closed) break;

        const Millis now = clock.now();
        std::vector<Action> actions = engine.step(*input, now);
        for (Action& action : actions) {
            if (auto* send = std::get_if<act::SendFrame>(&action)) {
                if (!co_await frames.send(send->frame)) {
                    CK_LOG(Level::Warn, kTarget, "UART 通道已關閉");
                }
            } else if (auto* at = std::get_if<act::WakeAt>(&action)) {
                wake_at = at->at;
            } else if (auto* publish = std::get_if<act::PublishState>(&action)) {
                state.publish(std::move(publish->state));
            } else if (auto* answer = std::get_if<act::Answer>(&action)) {
                pending.answer(answer->id, std::move(answer->reply));
            } else if (auto* emit = std::get_if<act::Emit>(&action)) {
                log_event(emit->event);
                (void)events.try_send(std::move(emit->event));
            }
        }
    }

    // Let every peer see at once that the loop is gone.
    pending.clear();
    requests.reset();
    transport.reset();
    frames.reset();
    events.reset();
    state.close();
}

}  // namespace ck
