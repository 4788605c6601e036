// Frame builders and printers shared by the protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "bms/response.hpp"

namespace bms {

using Bytes = std::vector<std::uint8_t>;

// A well-formed frame: header, command, length, data, checksum.
inline Bytes make_frame(std::uint8_t command, const Bytes& data) {
    // The length byte counts the whole frame, so 4 covers header, command, length and checksum: 27
    // data bytes give 31, one gives 5.
    Bytes f{kHeader, command, static_cast<std::uint8_t>(data.size() + 4)};
    for (std::uint8_t b : data)
        f.push_back(b);
    // Has to come last, since the sum runs over everything already in the vector, length byte
    // included.
    f.push_back(checksum(f));
    return f;
}

// 27 data bytes of a telemetry answer; fields at their frame offsets (offset - 3 here).
struct TelemetryData {
    // Parentheses matter: Bytes{27, 0} would be two bytes, 27 and 0. Fields left unset stay zero,
    // which decodes to a temperature of -45.
    Bytes bytes = Bytes(27, 0);
    // Returns the object itself so that calls chain on a temporary; frame() ends the chain with a
    // vector of its own.
    TelemetryData& set(std::size_t frame_offset, std::initializer_list<std::uint8_t> v) {
        // Valid offsets are 3 to 29, so offset 27 is index 24. A smaller offset wraps to a huge
        // index, and at() throws instead of writing outside the data.
        std::size_t i = frame_offset - 3;
        for (std::uint8_t b : v)
            bytes.at(i++) = b;
        return *this;
    }
    Bytes frame() const { return make_frame(code(Command::ReqTelemetry), bytes); }
};

inline Decoded err(DecodeError e) {
    return Decoded{e};
}
inline Decoded rec(Response r) {
    return Decoded{r};
}

inline std::string describe(const Response& r) {
    // std::visit needs a matching overload for each alternative of Response, so a new record type
    // must be given one here.
    struct V {
        std::string operator()(const Version& v) const {
            return "Version(" + std::to_string(v.first) + "." + std::to_string(v.second) + ")";
        }
        // Prints a selection of the fields; a difference in cell voltages, for instance, does not
        // show in this text.
        std::string operator()(const Telemetry& t) const {
            return "Telemetry(" + std::to_string(t.voltage_mv) + " mV, " +
                   std::to_string(t.current_ma) + " mA, " + std::to_string(t.temperature_c) +
                   " C, work " + std::to_string(t.work_state) + ")";
        }
        std::string operator()(const PowerStatus& p) const {
            return "PowerStatus(" + std::to_string(p.bits) + ")";
        }
        std::string operator()(const Ack& a) const {
            return "Ack(" + std::to_string(a.command) + ", " + (a.accepted ? "yes" : "no") + ")";
        }
        std::string operator()(const PowerKeyState& k) const {
            return std::string("PowerKeyState(") + (k.shutdown_started ? "yes" : "no") + ")";
        }
    };
    return std::visit(V{}, r);
}

inline std::string describe(const Decoded& d) {
    // get_if gives null when the result holds an error, which leaves DecodeError for the std::get
    // below.
    if (const auto* r = std::get_if<Response>(&d)) return describe(*r);
    return to_string(std::get<DecodeError>(d));
}

inline std::string describe(const std::vector<Decoded>& results) {
    std::string s = "[";
    // The string already holds the opening bracket, so a size above 1 means an earlier entry needs
    // a separator. An empty list prints as [].
    for (const Decoded& d : results)
        s += (s.size() > 1 ? ", " : "") + describe(d);
    return s + "]";
}

// Compares result lists and reports a difference as readable text.
inline void expect_results(const std::vector<Decoded>& actual, const std::vector<Decoded>& expected,
                           const std::string& how) {
    if (actual != expected) {
        // Non-fatal, so a row loop goes on to its remaining rows after a mismatch.
        ADD_FAILURE() << how << ": got " << describe(actual) << ", expected " << describe(expected);
    }
}

}  // namespace bms
