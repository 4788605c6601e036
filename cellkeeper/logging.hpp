// Structured logging of the battery service.
//
// One line per event, to standard output (coloured unless NO_COLOR is non-empty) and to the
// daily file cellkeeper.log.YYYY-MM-DD in BMS_LOG_DIR, written by one worker thread behind a
// bounded queue. The filter comes from CELLKEEPER_LOG ("info", "warn,cellkeeper::transport=debug").
//
//   CK_LOG(ck::log::Level::Info, "cellkeeper", "ZEVA BMS 服務啟動",
//          ck::log::kv("uart", cfg.uart), ck::log::kv("baud", cfg.baud));
//
// CK_LOG formats its fields only when the level passes for the target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// Flushes and stops the file writer when dropped. Keep it until the process ends.
class Guard {
public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

private:
    friend Guard setup();
    bool active_ = false;
};

// Reads NO_COLOR, BMS_LOG_DIR and CELLKEEPER_LOG, prunes old files, installs the outputs.
Guard setup();

}  // namespace ck::log

#define CK_LOG(level, target, message, ...)                                  \
    do {                                                                     \
        if (::ck::log::enabled((level), (target)))                           \
            ::ck::log::write((level), (target), (message), {__VA_ARGS__});   \
    } while (0)
