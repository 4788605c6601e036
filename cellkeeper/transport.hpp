// The UART transport: owns the serial device of the battery board, writes the command frames
// of the frame channel, feeds every received byte to the frame decoder and forwards the
// results, with link-up and link-down notices, on the transport channel.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "channels.hpp"

namespace ck {

// An open, locked and configured serial device (a non-blocking descriptor), or why not.
struct OpenFailure {
    std::string error;
};
using OpenResult = std::variant<int, OpenFailure>;

// Opens `path` read-write, non-blocking, close-on-exec, without becoming its controlling
// terminal; sets exclusive mode and an exclusive non-waiting flock; raw mode with the receiver
// enabled and modem lines ignored (read back and compared); then 8N1, no flow control and
// `baud` through termios2.
OpenResult open_serial(const std::string& path, std::uint32_t baud);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The transport task. Opens the device at once, then after 0.5, 1, 2, 4, 8, 16, 30, 30 ... s
// while it stays unusable (a successful open restarts the sequence). Ends when an event can no
// longer be delivered.
asio::awaitable<void> run_transport(std::string path, std::uint32_t baud, FrameRx frames,
                                    TransportTx events);

}  // namespace ck
