// The console's output interface: where status prints and pool dumps go (the debug console's
// socket, or a test's buffer), and the parsed arguments of a console command.
#pragma once

#include <cstdint>

namespace enginelink {

class CDebugComm {
 public:
  virtual ~CDebugComm() = default;
  virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual int WaitInput() = 0;
};

// One parsed console argument: the word, its number when it is one, and its kind.
struct DebugToken {
  static constexpr std::uint16_t kNone = 33;
  static constexpr std::uint16_t kInteger = 34;
  static constexpr std::uint16_t kString = 35;

  const char* text = nullptr;
  std::int32_t value = 0;
  std::uint16_t type = kNone;
};

}  // namespace enginelink
