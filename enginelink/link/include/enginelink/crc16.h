// CRC-16/XMODEM of the engine link's frames: polynomial 0x1021, initial value 0, no reflection,
// no final XOR. A buffer followed by its own CRC (high byte first) leaves the CRC at 0.
#pragma once

#include <cstdint>

namespace enginelink {

class CCRC16 {
 public:
  CCRC16() = default;
  virtual ~CCRC16() = default;

  void Update(std::uint8_t byte) { crc = static_cast<std::uint16_t>((crc << 8) ^ Table()[((crc >> 8) ^ byte) & 0xFF]); }
  void Reset() { crc = 0; }

  std::uint16_t crc = 0;

 private:
  static const std::uint16_t* Table();
};

}  // namespace enginelink
