// Line settings through the Linux termios2 interface, kept apart from <termios.h>, whose
// definitions clash with <asm/termbits.h>.
#pragma once

#include <cstdint>

namespace ck {

// Writes, in one TCSETS2 call, 8 data bits, no parity, 1 stop bit, parity errors ignored
// (IGNPAR), no parity check, no RTS/CTS and no XON/XOFF, a 100 ms read timeout (VMIN 0,
// VTIME 1) and `baud` as an arbitrary input and output speed (BOTHER). Other flags are kept.
// Returns 0, or the errno value of the failed ioctl.
int apply_line_settings(int fd, std::uint32_t baud);

}  // namespace ck
