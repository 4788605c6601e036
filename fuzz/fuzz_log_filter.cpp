// Log filter fuzzer: the CELLKEEPER_LOG directive parser and the decision it drives.
//
// The input gives the variable's text and one extra event target. Properties, against a plain
// restatement of the grammar in logging.hpp:
//   - one "ignoring `<directive>`: <reason>" text per invalid non-empty directive, in order;
//   - for every level and for the service's targets, the targets the directives name, their
//     sub-modules, near misses and the extra target, the filter passes an event exactly when the
//     longest matching prefix (a bare level the shortest, the later among equals) allows its
//     level; with no valid directive, ERROR only; with no matching directive, nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "logging.hpp"

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<int> level_word(std::string_view s) {
    static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "error", "off"};
    for (int i = 0; i < 6; ++i) {
        const auto w = kWords[i];
        if (s.size() != w.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < s.size(); ++k) {
            const char c = s[k] >= 'A' && s[k] <= 'Z' ? static_cast<char>(s[k] + 32) : s[k];
            same = same && c == w[k];
        }
        if (same) return i;
    }
    return std::nullopt;
}

struct Directive {
    std::optional<std::string> prefix;
    int min_level;
};

struct Parsed {
    std::vector<Directive> directives;
    std::vector<std::string> invalid;  // the trimmed text of each invalid directive
};

Parsed reference_parse(std::string_view text) {
    Parsed p;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = trim(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = level_word(item))
                    p.directives.push_back({std::nullopt, *l});
                else
                    p.invalid.emplace_back(item);
            } else {
                const auto prefix = trim(item.substr(0, eq));
                const auto l = level_word(trim(item.substr(eq + 1)));
                if (!prefix.empty() && l)
                    p.directives.push_back({std::string(prefix), *l});
                else
                    p.invalid.emplace_back(item);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return p;
}

bool reference_allows(const Parsed& p, int level, std::string_view target) {
    if (p.directives.empty()) return level >= 4;
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : p.directives) {
        std::size_t len = 0;
        if (d.prefix) {
            const std::string& pre = *d.prefix;
            // The prefix itself, or the prefix followed by "::".
            const bool match =
                target.starts_with(pre) &&
                (target.size() == pre.size() || target.substr(pre.size()).starts_with("::"));
            if (!match) continue;
            len = pre.size() + 1;
        }
        if (best == nullptr || len >= best_len) best = &d, best_len = len;
    }
    return best != nullptr && level >= best->min_level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string extra = in.ConsumeRandomLengthString(64);
    const std::string text = in.ConsumeRemainingBytesAsString();

    std::vector<std::string> errors;
    const ck::log::Filter filter = ck::log::Filter::parse(text, errors);
    const Parsed ref = reference_parse(text);

    FUZZ_CHECK(errors.size() == ref.invalid.size(),
               std::to_string(errors.size()) + " errors for " + fuzz::hex(text));
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const std::string head = "ignoring `" + ref.invalid[i] + "`: ";
        FUZZ_CHECK(errors[i].starts_with(head) && errors[i].size() > head.size(),
                   errors[i] + " for " + fuzz::hex(text));
    }

    std::vector<std::string> targets = {"cellkeeper",
                                        "cellkeeper::logging",
                                        "cellkeeper::transport",
                                        "cellkeeper::service",
                                        "cellkeeper::dbus::server",
                                        "cellkeeperx",
                                        "",
                                        extra};
    for (const auto& d : ref.directives) {
        if (!d.prefix) continue;
        const std::string& p = *d.prefix;
        targets.push_back(p);
        targets.push_back(p + "::x");
        targets.push_back(p + "::");
        targets.push_back(p + ":x");
        targets.push_back(p + "x");
        targets.push_back(p.substr(0, p.size() - 1));
        if (targets.size() > 64) break;
    }
    for (const auto& t : targets) {
        for (int level = 0; level <= 4; ++level) {
            const bool got = filter.allows(static_cast<ck::log::Level>(level), t);
            FUZZ_CHECK(got == reference_allows(ref, level, t), "level " + std::to_string(level) +
                                                                   " target " + fuzz::hex(t) +
                                                                   " filter " + fuzz::hex(text));
        }
    }
    return 0;
}
