// Any byte stream from the serial port: the frame receiver stores only complete frames with a
// good CRC and a matching length field, never reads or writes past its 1057-byte buffer, and the
// link protocol handles whatever frames it stored.
#include <cstddef>
#include <cstdint>

#include "enginelink/link.h"
#include "enginelink/mem_pool.h"
#include "enginelink/runtime.h"
#include "enginelink/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  enginelink::Runtime runtime;
  enginelink::CSerialPtp port("/dev/ttyS1");  // never opened: what the link sends goes nowhere
  enginelink::CSPtpLink link(runtime, nullptr, &port);
  // Half the input one byte at a time, the rest at once: frames span reads and reads hold frames.
  const std::size_t half = size / 2;
  for (std::size_t i = 0; i < half; ++i) {
    link.ReceiveBytes(data + i, 1);
  }
  link.ReceiveBytes(data + half, static_cast<int>(size - half));
  for (int round = 0; round < 2; ++round) {
    link.ProcessFrames();
    link.Tick();
  }
  int used = 0;
  int available = 0;
  link.RxPool().GetCounts(used, available);
  if (used != 0) {
    __builtin_trap();  // every stored frame's block goes back
  }
  return 0;
}
