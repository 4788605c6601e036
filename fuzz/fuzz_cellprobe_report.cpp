// cellprobe report fuzzer: random property values into every report the tool prints.
//
// The input builds what the proxy could hand the reports: D-Bus values of any shape (right and
// wrong types under the expected keys, nested arrays, structures and dictionaries, non-text
// keys), text as D-Bus carries it (valid UTF-8, any code point), the health word, the lease
// structure, the statistics, the power-status bits and the protection and alarm words; and the
// texts the offline doctor collects from other programs, invalid UTF-8 included. Properties:
//   - every report is valid UTF-8; the offline doctor's too, whatever its programs printed;
//   - the JSON forms are one line holding one JSON object with the members of the documented
//     order, each number the value that the typed reader gives for its key, each boolean as
//     read. The formats insert strings as received, without escaping; the service's strings
//     (a bus unique name as holder, a health word) never hold a character JSON must escape, so
//     the JSON check applies when the health and holder hold none (see json_safe);
//   - the typed readers give the entry only when it has exactly their type, otherwise 0/false;
//   - the doctor's status is 0 exactly when the report ends with "結論：正常。";
//   - the bit lists name exactly the set bits that have names.
#include <fuzzer/FuzzedDataProvider.h>
#include <algorithm>

#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "doctor.hpp"
#include "reference.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

using cellprobe::Array;
using cellprobe::Dict;
using cellprobe::DictEntry;
using cellprobe::PropMap;
using cellprobe::Struct;
using cellprobe::Value;

// ---- Building values

void append_utf8(std::string& out, std::uint32_t cp) {
    // The branches go by rising code point, so each picks the shortest encoding. Surrogates and
    // values above 0x10FFFF are not caught here; text() keeps them out.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Shifts bind tighter than & and |, so these lines need no more parentheses. U+6C60 gives
        // 0xE0 | 0x6, 0x80 | 0x31 and 0x80 | 0x20, that is E6 B1 A0.
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Text as D-Bus delivers it: valid UTF-8 without NUL, any other code point.
std::string text(FuzzedDataProvider& in, std::size_t max_chars = 16) {
    // Words the reports may treat specially, plus wide characters and an empty string; random text
    // would rarely hit them.
    static constexpr const char* kWords[] = {"ok",         "stale", "no_response", "no_device",
                                             "zero_frame", ":1.42", "active",      "inactive",
                                             "failed",     "電池",  "⚠️",      ""};
    if (in.ConsumeBool())
        return kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
    std::string out;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max_chars);
    // Once the input is used up the provider keeps returning the lower bound, so without the check
    // on remaining bytes the text would be filled up with U+0001.
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::uint32_t cp;
        // Chooses the encoded length first, so that short sequences are not drowned by the far
        // larger range of four-byte ones.
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                cp = in.ConsumeIntegralInRange<std::uint32_t>(1, 0x7F);
                break;
            case 1:
                cp = in.ConsumeIntegralInRange<std::uint32_t>(0x80, 0x7FF);
                break;
            case 2:
                cp = in.ConsumeIntegralInRange<std::uint32_t>(0x800, 0xFFFF);
                // Surrogates have no valid UTF-8 form, so they become U+FFFD and the text stays
                // valid.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                break;
            default:
                cp = in.ConsumeIntegralInRange<std::uint32_t>(0x10000, 0x10FFFF);
                break;
        }
        append_utf8(out, cp);
    }
    return out;
}

// Declared ahead because array() and value() call each other.
Value value(FuzzedDataProvider& in, int depth);

// The elements are built one level deeper than the array itself, which is what lets the recursion
// end in value().
Value array(FuzzedDataProvider& in, int depth) {
    Array a;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    // Mostly arrays of one type, as D-Bus has them; sometimes mixed.
    const bool cells = in.ConsumeBool();
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
        a.items.push_back(cells ? Value{in.ConsumeIntegral<std::uint32_t>()}
                                : value(in, depth + 1));
    return Value{a};
}

Value value(FuzzedDataProvider& in, int depth) {
    // The inclusive upper bound of the choice below. Kinds 11 to 13 are the containers, so from
    // depth 3 on just scalars and text are left and nesting stops.
    const int kinds = depth >= 3 ? 10 : 13;
    switch (in.ConsumeIntegralInRange<int>(0, kinds)) {
        case 0:
            return Value{};
        case 1:
            return Value{in.ConsumeBool()};
        case 2:
            return Value{in.ConsumeIntegral<std::uint8_t>()};
        case 3:
            return Value{in.ConsumeIntegral<std::int16_t>()};
        case 4:
            return Value{in.ConsumeIntegral<std::uint16_t>()};
        case 5:
            return Value{in.ConsumeIntegral<std::int32_t>()};
        case 6:
            return Value{in.ConsumeIntegral<std::uint32_t>()};
        case 7:
            return Value{in.ConsumeIntegral<std::int64_t>()};
        case 8:
            return Value{in.ConsumeIntegral<std::uint64_t>()};
        case 9:
            return Value{in.ConsumeFloatingPoint<double>()};
        case 10:
            return Value{text(in)};
        case 11:
            return array(in, depth);
        case 12: {
            Struct s;
            const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
            for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
                s.fields.push_back(value(in, depth + 1));
            return Value{s};
        }
        default: {
            Dict d;
            const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
            // Keys are text here; keys of other types come from dictionary().
            for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
                d.entries.push_back({Value{text(in)}, value(in, depth + 1)});
            return Value{d};
        }
    }
}

// A dictionary value whose keys are mostly the expected ones, each with its own type (the
// `typed` value) or any other value; sometimes a key that is not text.
Value dictionary(FuzzedDataProvider& in,
                 const std::vector<std::pair<std::string_view, int>>& keys) {
    // The number beside each key selects its proper type: 0 for int32, 1 for uint64, 2 for bool,
    // anything else for an array. `keys` must not be empty, because the index range below ends at
    // its size minus one.
    Dict d;
    // More entries than keys are possible, and keys are drawn independently, so the same key can
    // occur twice with different values.
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, keys.size() + 2);
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        // 0 gives an entry with an arbitrary key, 1 to 7 an expected key with its proper type, and
        // 8 or 9 an expected key with an arbitrary value.
        const int pick = in.ConsumeIntegralInRange<int>(0, 9);
        if (pick == 0) {
            d.entries.push_back({value(in, 1), value(in, 1)});
            continue;
        }
        const auto& [key, kind] = keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
        Value v;
        if (pick < 8) {
            switch (kind) {
                case 0:
                    v = Value{in.ConsumeIntegral<std::int32_t>()};
                    break;
                case 1:
                    v = Value{in.ConsumeIntegral<std::uint64_t>()};
                    break;
                case 2:
                    v = Value{in.ConsumeBool()};
                    break;
                default:
                    v = array(in, 1);
                    break;
            }
        } else {
            v = value(in, 1);
        }
        d.entries.push_back({Value{std::string(key)}, v});
    }
    return Value{d};
}

// ---- JSON

// A strict JSON reader (RFC 8259) for one object; gives its members' keys and raw value texts.
class Json {
  public:
    // Keeps a view, so the text must outlive the reader.
    explicit Json(std::string_view s) : s_(s) {}

    // Reads one object from the current position and requires the text to end after it. Members
    // are kept in a vector, in the order read and with repeats, so a comparison also notices a
    // wrong order or a doubled key. The position is not reset, so a reader serves for one call.
    std::optional<std::vector<std::pair<std::string, std::string>>> object() {
        std::vector<std::pair<std::string, std::string>> members;
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        // An empty object has to be accepted here, since the loop below demands a key first.
        if (eat('}')) return finish(members);
        while (true) {
            ws();
            std::string key;
            if (!string(&key)) return std::nullopt;
            ws();
            if (!eat(':')) return std::nullopt;
            ws();
            // The value is kept as its raw text, without the white space around it. Numbers are
            // thus compared digit by digit, with no loss through a conversion.
            const std::size_t from = i_;
            if (!any()) return std::nullopt;
            members.emplace_back(key, std::string(s_.substr(from, i_ - from)));
            ws();
            if (eat('}')) return finish(members);
            // After a comma the loop insists on another key, so a trailing comma is rejected.
            if (!eat(',')) return std::nullopt;
        }
    }

  private:
    std::optional<std::vector<std::pair<std::string, std::string>>> finish(
        std::vector<std::pair<std::string, std::string>>& m) {
        ws();
        // White space may follow the closing brace, anything else makes the text invalid.
        if (i_ != s_.size()) return std::nullopt;
        // `m` is a reference, so the vector would be copied without the explicit move.
        return std::move(m);
    }
    bool eat(char c) {
        // Moves on only when the character matches; a failed try leaves the position for the next
        // alternative.
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool word(std::string_view w) {
        // Matches a prefix only. For "truex" the leftover x is refused by object(), which expects
        // a comma or a closing brace next.
        if (s_.substr(i_).starts_with(w)) return i_ += w.size(), true;
        return false;
    }
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            ++i_;
        // False when no digit was there, which is how number() rejects "1." and "1e".
        return i_ > from;
    }
    bool number() {
        eat('-');
        // A leading zero ends the integer part. In "012" the reader stops before the 1, and
        // object() then fails for want of a comma or brace.
        if (eat('0')) {
        } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
            digits();
        } else {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            // Takes one sign at most, plus or minus.
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    // With a null `out` the string is only checked, as any() does for values. Escapes are checked
    // but not copied to `out`, so a key written with one would differ from the expected key.
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // JSON forbids raw control characters inside strings. The cast keeps UTF-8 bytes from
            // 0x80 up from counting as negative where char is signed.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    // The position advances together with the count, over exactly four hexadecimal
                    // digits.
                    for (int k = 0; k < 4; ++k, ++i_)
                        if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
                            return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            if (out) *out += c;
        }
        // The text ended before the closing quote.
        return false;
    }
    bool any() {
        if (i_ >= s_.size()) return false;
        // The first character decides the kind of value; what matches no other case must be a
        // number.
        switch (s_[i_]) {
            case '"':
                return string(nullptr);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            case '{':
            case '[':
                return false;  // no nested object or array in these forms
            default:
                return number();
        }
    }

    std::string_view s_;
    // Next unread character; it never passes the end of `s_`, and after a failure it stays
    // wherever reading stopped.
    std::size_t i_ = 0;
};

// True when JSON can carry s between double quotes as it is.
bool json_safe(std::string_view s) {
    // Non-ASCII text passes as it is, since JSON needs no escapes for it.
    for (char c : s)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

using Members = std::vector<std::pair<std::string, std::string>>;

void check_json(const std::string& out, const Members& want, const std::string& context) {
    // The first newline being the last character proves that the output is a single line.
    FUZZ_CHECK(out.ends_with("}\n") && out.find('\n') == out.size() - 1, out + context);
    const auto members = Json(std::string_view(out).substr(0, out.size() - 1)).object();
    // Has to come before the comparison, which dereferences the optional.
    FUZZ_CHECK(members.has_value(), "not JSON: " + out + context);
    // Keys, raw values and their order must all agree.
    FUZZ_CHECK(*members == want, "members of " + out + context);
}

// Adds quotes without escaping, so it gives the right expectation just for text that passes
// json_safe().
std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}
const char* boolean(bool b) {
    return b ? "true" : "false";
}

void check_utf8(const std::string& out, const char* what) {
    // Printed as hex, because the bytes in question may not be printable.
    FUZZ_CHECK(fuzz::reference_utf8(out), std::string(what) + ": " + fuzz::hex(out));
}

// The entry of key when it holds exactly T, else T's default.
template <class T>
T exact(const PropMap& m, std::string_view key) {
    // The reference for the typed readers: no conversion between types, so a uint32 of 50 under
    // "soc" reads as 0 when an int32 is asked for.
    const auto it = m.find(key);
    if (it == m.end()) return T{};
    const T* p = it->second.get_if<T>();
    return p ? *p : T{};
}

}  // namespace

// The order of the Consume calls decides which input bytes become which value. Adding or moving a
// draw gives saved inputs a different meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    const std::string health = text(in);
    const Value telemetry_value = dictionary(in, {{"soc", 0},
                                                  {"soh", 0},
                                                  {"voltage_mv", 0},
                                                  {"current_ma", 0},
                                                  {"temperature_c", 0},
                                                  {"remain_capacity_mah", 0},
                                                  {"cells_mv", 3}});
    const Value power_value = dictionary(in, {{"battery_present", 2},
                                              {"pv_charging", 2},
                                              {"charging_24v", 2},
                                              {"aux_3a_on", 2},
                                              {"power_key_enabled", 2}});
    const Value stats_value = dictionary(in, {{"frames_received", 1},
                                              {"checksum_errors", 1},
                                              {"timeouts", 1},
                                              {"reconnects", 1},
                                              {"forced_power_off", 1},
                                              {"power_off_retries", 1},
                                              {"legacy_calls", 1}});
    Value panel_value;
    // Half of the inputs get the proper lease shape of flag, holder and milliseconds; the rest get
    // an arbitrary value, so that to_panel_power() meets wrong shapes as well.
    if (in.ConsumeBool()) {
        panel_value = Value{Struct{{Value{in.ConsumeBool()}, Value{text(in)},
                                    Value{in.ConsumeIntegral<std::uint32_t>()}}}};
    } else {
        panel_value = value(in, 0);
    }
    const auto protections = in.ConsumeIntegral<std::uint32_t>();
    const auto alarms = in.ConsumeIntegral<std::uint32_t>();
    const auto version = in.ConsumeIntegral<std::uint32_t>();
    const bool supported = in.ConsumeBool();
    const auto remaining = in.ConsumeIntegral<std::uint32_t>();

    // What the readers make of them: a failed read gives the empty fallback.
    const PropMap t = cellprobe::to_prop_map(telemetry_value).value_or(PropMap{});
    const PropMap ps = cellprobe::to_prop_map(power_value).value_or(PropMap{});
    const PropMap st = cellprobe::to_prop_map(stats_value).value_or(PropMap{});
    const cellprobe::PanelPower panel =
        cellprobe::to_panel_power(panel_value).value_or(cellprobe::PanelPower{});

    // Each present key is read as all three types, so every entry also tests readers whose type it
    // does not have.
    for (const auto* m : {&t, &ps, &st}) {
        for (const auto& [key, v] : *m) {
            FUZZ_CHECK(cellprobe::dict_i32(*m, key) == exact<std::int32_t>(*m, key), key);
            FUZZ_CHECK(cellprobe::dict_u64(*m, key) == exact<std::uint64_t>(*m, key), key);
            FUZZ_CHECK(cellprobe::dict_bool(*m, key) == exact<bool>(*m, key), key);
        }
    }
    const auto cells = cellprobe::dict_cells(t, "cells_mv");
    // Added to the JSON failure messages, with the free strings in hex so that control characters
    // stay visible.
    const std::string context =
        " health " + fuzz::hex(health) + " holder " + fuzz::hex(panel.holder);

    // ---- Text forms
    const std::optional<std::uint64_t> age =
        in.ConsumeBool() ? std::optional<std::uint64_t>(in.ConsumeIntegral<std::uint64_t>())
                         : std::nullopt;
    const std::string status = cellprobe::format_status(health, t, panel, age);
    check_utf8(status, "status");
    // The health word is echoed unchanged and forms the first line, whatever text it holds.
    FUZZ_CHECK(status.starts_with("健康度    " + health + "\n"), status);
    // Compared as two truth values, so both a missing cell line and one without cells to show are
    // failures.
    FUZZ_CHECK((status.find("電芯      ") != std::string::npos) == (!t.empty() && !cells.empty()),
               status);
    check_utf8(cellprobe::format_watch_health(health), "watch health");
    check_utf8(cellprobe::format_watch_telemetry(t), "watch telemetry");
    check_utf8(cellprobe::format_power(panel, ps), "power");
    const std::string stats = cellprobe::format_stats(st);
    check_utf8(stats, "stats");
    // The warning sign must appear when power was forced off at least once and must be absent
    // otherwise.
    FUZZ_CHECK((stats.find("⚠️") != std::string::npos) ==
                   (exact<std::uint64_t>(st, "forced_power_off") != 0),
               stats);
    check_utf8(cellprobe::format_hold_tick(panel, remaining), "hold tick");

    const std::string flags = cellprobe::format_flags(protections, alarms);
    check_utf8(flags, "flags");
    for (const std::uint32_t word : {protections, alarms}) {
        const auto names = cellprobe::bit_names(word);
        // Rebuilds the mask of bits that have a name; the set bits within it give the number of
        // entries expected.
        std::uint32_t named = 0;
        for (int bit = 0; bit < 32; ++bit)
            if (!cellprobe::STATUS_BIT_NAMES[bit].empty()) named |= 1U << bit;
        FUZZ_CHECK(names.size() == static_cast<std::size_t>(std::popcount(word & named)),
                   std::to_string(word));
        // Starting at -1 lets bit 0 pass the first comparison. Strictly rising bit numbers rule
        // out repeats, so listing one bit twice cannot make up the expected count.
        int last = -1;
        for (const auto& [bit, name] : names) {
            FUZZ_CHECK(bit > last && (word >> bit & 1U) && name == cellprobe::STATUS_BIT_NAMES[bit],
                       std::to_string(word));
            last = bit;
        }
        check_utf8(cellprobe::joined_bit_names(word), "bit names");
    }

    // ---- JSON forms
    // The WarningLevel property: absent (an older service), one of the service's four levels,
    // or any other text; only a known level with telemetry is published in the JSON.
    std::optional<std::string> level;
    static constexpr std::string_view kLevels[] = {"none", "low", "critical", "action"};
    // Absent, known and arbitrary levels get one case each.
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            break;
        case 1:
            level = std::string(kLevels[in.ConsumeIntegralInRange<std::size_t>(0, 3)]);
            break;
        default:
            level = text(in);
    }
    // Decided by the value and not by the case drawn above, because arbitrary text may happen to
    // spell a known level. Without telemetry even a known level is expected as null.
    const bool level_known =
        level && !t.empty() &&
        std::find(std::begin(kLevels), std::end(kLevels), *level) != std::end(kLevels);
    // No time estimates are passed, so the expected members below contain no time keys.
    const std::string status_json =
        cellprobe::format_status_json(health, t, panel, age, std::nullopt, level);
    const std::string power_json = cellprobe::format_power_json(panel, ps);
    const std::string stats_json = cellprobe::format_stats_json(st);
    check_utf8(status_json, "status json");
    check_utf8(power_json, "power json");
    check_utf8(stats_json, "stats json");
    auto num = [](auto v) { return std::to_string(v); };
    // Just the comparison depends on this; the UTF-8 checks above have run for unsafe strings too.
    // The warning level needs no test of its own, since only the four plain words are ever
    // expected in quotes.
    if (json_safe(health) && json_safe(panel.holder)) {
        check_json(status_json,
                   {{"health", quoted(health)},
                    {"soc", num(exact<std::int32_t>(t, "soc"))},
                    {"soh", num(exact<std::int32_t>(t, "soh"))},
                    {"voltage_mv", num(exact<std::int32_t>(t, "voltage_mv"))},
                    {"current_ma", num(exact<std::int32_t>(t, "current_ma"))},
                    {"temperature_c", num(exact<std::int32_t>(t, "temperature_c"))},
                    {"panel_power_on", boolean(panel.on)},
                    {"holder", quoted(panel.holder)},
                    {"expires_in_ms", num(panel.expires_in_ms)},
                    {"telemetry_age_ms", age ? num(*age) : std::string("null")},
                    {"warning_level", level_known ? quoted(*level) : std::string("null")}},
                   context);
    }
    // The power form has the holder as its one free string, so an unsafe health word does not skip
    // this check.
    if (json_safe(panel.holder)) {
        check_json(power_json,
                   {{"panel_10a_on", boolean(panel.on)},
                    {"holder", quoted(panel.holder)},
                    {"expires_in_ms", num(panel.expires_in_ms)},
                    {"battery_present", boolean(exact<bool>(ps, "battery_present"))},
                    {"pv_charging", boolean(exact<bool>(ps, "pv_charging"))},
                    {"charging_24v", boolean(exact<bool>(ps, "charging_24v"))}},
                   context);
    }
    // This form holds nothing but counters, so it is checked for every input. The order of the
    // keys here is the order expected in the output.
    Members counters;
    for (const char* key : {"frames_received", "checksum_errors", "timeouts", "reconnects",
                            "forced_power_off", "power_off_retries", "legacy_calls"})
        counters.emplace_back(key, num(exact<std::uint64_t>(st, key)));
    check_json(stats_json, counters, context);

    // ---- Doctor
    cellprobe::OnlineFacts facts;
    // The doctor gets the same values as the reports above, so one input exercises both.
    facts.health = health;
    facts.telemetry = t;
    facts.panel = panel;
    facts.power_status = ps;
    facts.stats = st;
    facts.alarms = alarms;
    facts.protections = protections;
    facts.interface_version = version;
    facts.power_status_supported = supported;
    facts.telemetry_age_ms = age;
    // Arbitrary bytes are decoded first, as the report echoes the path and must remain valid
    // UTF-8.
    facts.device = cellprobe::decode_lossy(in.ConsumeRandomLengthString(16));
    facts.device_exists = in.ConsumeBool();
    const cellprobe::DoctorReport online = cellprobe::format_online(facts);
    check_utf8(online.text, "doctor");
    // Conclusions about the battery come only from current telemetry (the device path is
    // echoed as it is, so a path that spells a conclusion proves nothing).
    const bool device_speaks = facts.device.find("電量偏低") != std::string::npos ||
                               facts.device.find("電池進入保護狀態") != std::string::npos;
    if (health != "ok" && !device_speaks) {
        FUZZ_CHECK(online.text.find("電量偏低") == std::string::npos, online.text);
        FUZZ_CHECK(online.text.find("電池進入保護狀態") == std::string::npos, online.text);
    }
    check_utf8(cellprobe::explain_failure(cellprobe::Error{health, panel.holder}, panel.holder),
               "failure advice");
    // Holds in both directions: a status of 0 needs the closing sentence, and the sentence must
    // not end a report with another status.
    FUZZ_CHECK((online.status == 0) == online.text.ends_with("結論：正常。\n"), online.text);
    FUZZ_CHECK(online.status == 0 || online.status == 1, online.text);

    // The offline doctor shows other programs' output after lossy decoding.
    cellprobe::OfflineFacts off;
    // Draws the values 0 to 2; a Reason with a higher value is reached only when this range is
    // widened.
    off.reason = static_cast<cellprobe::OfflineFacts::Reason>(in.ConsumeIntegralInRange(0, 2));
    off.message = text(in);
    off.state = cellprobe::decode_lossy(in.ConsumeRandomLengthString(32));
    off.device = cellprobe::decode_lossy(in.ConsumeRandomLengthString(32));
    off.device_exists = in.ConsumeBool();
    off.holders = cellprobe::decode_lossy(in.ConsumeRandomLengthString(32));
    off.legacy = cellprobe::decode_lossy(in.ConsumeRandomLengthString(32));
    // Checks the decoded inputs on their own first, so that a failure on the report below points
    // at format_offline() and not at the decoding.
    check_utf8(off.state + off.device + off.holders + off.legacy, "lossy decoding");
    const cellprobe::DoctorReport offline = cellprobe::format_offline(off);
    check_utf8(offline.text, "offline doctor");
    // Only the range of the status is checked here; unlike the online report, it is not tied to a
    // closing sentence.
    FUZZ_CHECK(offline.status == 0 || offline.status == 1, offline.text);
    return 0;
}
