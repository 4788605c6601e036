// cellprobe command-line fuzzer: the argument rules, the positional numbers and the texts built
// from the words a user typed.
//
// The input gives up to eight arguments, each a word of the tool's vocabulary or any bytes.
// Properties, against a plain restatement of the rules:
//   - --json is set when an argument equals it exactly; the command word is the first argument
//     that is --help or does not begin with "--" (doctor when there is none); the positional
//     value is the first later argument that does not begin with "--";
//   - hold's and logs' numbers are an optional "+" and ASCII digits within 32 or 64 bits, else
//     30 and 40; the lease time is the seconds times 1000, saturating at the 32-bit maximum;
//   - a malformed number of hold or logs and an unknown option are usage errors;
//   - the unknown-command text is "未知指令：", the word, an empty line and the help, and is
//     valid UTF-8 whenever the word is;
//   - record's own parser sees the same command word, and a record line it accepts names a
//     file and, with --seconds, a number from 1 up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "record.hpp"
#include "reference.hpp"
#include "report.hpp"

namespace {

const char* const kWords[] = {"--json", "--help",     "-h",          "help",
                              "doctor", "status",     "watch",       "flags",
                              "power",  "stats",      "poweroff",    "hold",
                              "logs",   "--",         "--jsonx",     "+7",
                              "0",      "4294967296", "-3",          "18446744073709551616",
                              "record", "--seconds",  "--seconds=5", "drill"};

std::string argument(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        return kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
    std::string s = in.ConsumeRandomLengthString(24);
    return s.substr(0, s.find('\0'));  // argv strings end at their NUL
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> argv(in.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& a : argv)
        a = argument(in);
    const std::uint32_t seconds = in.ConsumeIntegral<std::uint32_t>();

    bool json = false;
    std::optional<std::size_t> command;
    std::optional<std::string> positional;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        json = json || a == "--json";
        const bool dashes = a.starts_with("--");
        if (!command) {
            if (a == "--help" || !dashes) command = i;
        } else if (!positional && !dashes) {
            positional = a;
        }
    }
    const std::string word = command ? argv[*command] : "doctor";

    const cellprobe::Args args = cellprobe::parse_args(argv);
    std::string all;
    for (const auto& a : argv)
        all += "[" + fuzz::hex(a) + "]";
    FUZZ_CHECK(args.json == json, all);
    FUZZ_CHECK(args.command == word, all);
    FUZZ_CHECK(args.positional == positional, all);

    const cellprobe::RecordArgs record = cellprobe::parse_record_args(argv);
    FUZZ_CHECK(record.record == (word == "record"), all);
    if (record.record && record.usage_error.empty()) {
        FUZZ_CHECK(!record.path.empty() && !record.path.starts_with("--"), all);
        FUZZ_CHECK(!record.seconds || *record.seconds >= 1, all);
    }

    const auto n32 = positional ? fuzz::reference_number(*positional, UINT32_MAX) : std::nullopt;
    const auto n64 = positional ? fuzz::reference_number(*positional, UINT64_MAX) : std::nullopt;
    FUZZ_CHECK(cellprobe::parse_u32_or(args.positional, 30) == n32.value_or(30), all);
    FUZZ_CHECK(cellprobe::parse_u64_or(args.positional, 40) == n64.value_or(40), all);
    // A malformed number of hold or logs, or an option other than --json and --help, is a
    // usage error; a line the tool accepts has none of them.
    if ((word == "hold" && positional && !n32) || (word == "logs" && positional && !n64))
        FUZZ_CHECK(!args.usage_error.empty(), all);
    const bool known = word == "doctor" || word == "status" || word == "hold" || word == "logs" ||
                       word == "help" || word == "stats";
    bool utf8 = true;
    for (const auto& a : argv) {
        utf8 = utf8 && fuzz::reference_utf8(a);
        if (known && a.starts_with("--") && a != "--json" && a != "--help")
            FUZZ_CHECK(!args.usage_error.empty(), all);
    }
    if (utf8) FUZZ_CHECK(fuzz::reference_utf8(args.usage_error), all);

    const std::uint64_t ms = std::uint64_t{seconds} * 1000;
    FUZZ_CHECK(cellprobe::lease_ms(seconds) == (ms > UINT32_MAX ? UINT32_MAX : ms),
               std::to_string(seconds));
    const std::string held = cellprobe::format_hold_acquired(seconds, seconds);
    FUZZ_CHECK(fuzz::reference_utf8(held), fuzz::hex(held));

    const std::string text = cellprobe::unknown_command_text(word);
    FUZZ_CHECK(text == "未知指令：" + word + "\n\n" + std::string(cellprobe::HELP_TEXT) + "\n",
               all);
    if (fuzz::reference_utf8(word)) FUZZ_CHECK(fuzz::reference_utf8(text), all);
    return 0;
}
