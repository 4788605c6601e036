// The one text form of an operating-system error in the service's logs and failure texts:
// the system's description followed by the number, "Read-only file system (os error 30)".
#pragma once

#include <string.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace ck {

// err is an errno value, or its negation as sd-bus and other C libraries return it.
inline std::string describe_os_error(int err) {
    if (err < 0) err = -err;
    char buf[256];
    // The GNU strerror_r (g++ always defines _GNU_SOURCE): returns the text, maybe not in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

// The same for an error code of the system or generic category; a code of any other category
// (a library's own errors) keeps its own message.
inline std::string describe_os_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return describe_os_error(ec.value());
    }
    return ec.message();
}

}  // namespace ck
