// The metrics command: the service's properties in the Prometheus text exposition format
// (version 0.0.4), for node_exporter's textfile collector, and the atomic file write.
//
// Every family carries "# HELP" and "# TYPE". Without an answer of the service only
// cellkeeper_up 0 is written. The board's families (cellkeeper_battery_*,
// cellkeeper_power_status) are left out, not zero, while the service has no telemetry or no
// power status; a value that is missing or of another type leaves its series out.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy.hpp"

namespace cellprobe {

// Command line of metrics: "--output FILE" or "--output=FILE" anywhere on the line.
struct MetricsArgs {
    bool metrics = false;               // the command word is metrics
    std::optional<std::string> output;  // the file, when one was given
    bool output_missing = false;        // --output without a file name
    // An option other than --output and --json, or a word besides the command, named for a
    // usage error (status 2); empty when the line is fine.
    std::string usage_error;
};

// The arguments read as a metrics command line; metrics is false for any other command, whose
// arguments keep their general rules (parse_args).
MetricsArgs parse_metrics_args(const std::vector<std::string>& argv);

// Usage error of metrics, on standard error with status 2.
inline constexpr std::string_view METRICS_OUTPUT_MISSING_TEXT =
    "metrics 的 --output 後面要接檔案路徑\n";

// The English name of each work-state bit for the name label ("under_voltage_protection");
// empty for unnamed bits.
extern const std::array<std::string_view, 32> STATUS_BIT_LABELS;

// A number in Prometheus's float form: the shortest text that reads back as the same double
// ("25.2", "3600", "-1.5", "1e+21").
std::string prom_float(double v);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view s);

// The exposition text for all properties of one GetAll of org.kovra.Battery1, or for a service
// that could not be reached (nullopt).
std::string format_metrics(const std::optional<PropMap>& properties);

// Replaces `path` with `text` so that a reader sees the old file or the new one, never a part:
// a temporary file in the same directory, mode 0644, renamed over it. A symbolic link is
// followed and its target replaced, so the link stays. The failure is one line of text
// ("Permission denied (os error 13)").
//
// With `guard_links` (the default when run as root) a link is followed only where no other
// user could have placed it: in a directory that only root may write, or in a sticky
// directory when the link belongs to root. Otherwise another user could point root's write at
// any file. The directory is then opened one component at a time without following links, the
// temporary file is created there exclusively and renamed within it, so that nothing swapped in
// meanwhile is followed either.
Expected<std::monostate> write_file_atomically(const std::string& path, std::string_view text);
Expected<std::monostate> write_file_atomically(const std::string& path, std::string_view text,
                                               bool guard_links);

}  // namespace cellprobe
