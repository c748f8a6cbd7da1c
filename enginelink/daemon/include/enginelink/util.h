// The small utility module that enginelinkd and its tools (enginecli, linktunnel) share: the
// system's datagram queue length, blocking modes of descriptors and the terminal's raw mode.
#pragma once

#include <termios.h>

namespace enginelink {

inline constexpr const char* kDgramQueueLenPath = "/proc/sys/net/unix/max_dgram_qlen";

// The kernel's net.unix.max_dgram_qlen, raised to minimum when it is lower: the value now in
// force (minimum after raising it), or 0 when it cannot be read (the caller runs on with the
// system's value). Read and written directly (a card path), no shell, no scratch file.
int EnsureDgramQueueLen(int minimum);

// Clear / set the descriptor's non-blocking flag when it differs: 1, or the failing call's
// negative result.
int SetBlocking(int fd);
int SetNonBlocking(int fd);

// The terminal settings a tool changes and puts back: the first SaveTermSetting keeps the
// settings (1; -1 when they cannot be read), later ones keep nothing (0).
class TermSettings {
 public:
  int SaveTermSetting(int fd);
  // Raw input: no break interrupt, parity marking, stripping, CR/NL translation or flow control;
  // no echo, canonical mode, signals or extended processing; 8-bit characters; a read returns
  // after 1 character. 1, or -1 with its line on standard output.
  int SetRawTerm(int fd);
  // Puts the saved settings back (when some were saved): 1, or -1.
  int RecoverTermSetting(int fd);

 private:
  bool saved_ = false;
  termios settings_{};
};

}  // namespace enginelink
