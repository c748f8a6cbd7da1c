// What differs between the programs that drive the packet engine through this driver: the
// layer-2 probe sends Delay_Req to one grandmaster and reads back when each one left; the NTP
// daemon answers NTP requests from its templates, or sends its own requests as a probe. A program
// is one build for its whole life and hands its build to the engine control once.
//
// Each operation returns 0 on success and -1 on failure, having logged its own failure line.
#pragma once

#include <cstdint>

namespace probeengine {

// How the engine control starts, stops, pauses and releases the engine.
enum class ControlVariant {
  // The probe's: receive switched together with transmit, no latency compensation, no blockers.
  kProbe,
  // The NTP daemon's: receive stays on, the latency compensation is loaded at start and the UDP
  // blockers are set when the engine stops, so the card's own stack sees no NTP request while
  // nobody answers them.
  kNtp,
};

class EngineBuild {
 public:
  virtual ~EngineBuild() = default;

  virtual ControlVariant controlVariant() const = 0;
  // Bytes of one client record.
  virtual std::uint32_t getClientRecordSize() const = 0;

  // The field-descriptor header at the start of the client RAM.
  virtual std::int32_t programClientHeader(std::uint8_t vlanMode) = 0;
  virtual std::int32_t loadFilters() = 0;
  virtual std::int32_t loadHashKeys() = 0;
  virtual std::int32_t loadProtocolRam() = 0;
  // Prepares the build's template images once both template pages have been zeroed.
  virtual std::int32_t initTemplates() = 0;
  // Writes the templates into the inactive page.
  virtual std::int32_t loadTemplates() = 0;
  // Rebuilds the templates, loads them into the inactive page and switches pages as the kind
  // says (0 selects the other page, any other kind pulses the page toggle).
  virtual std::int32_t updateTemplate(std::int32_t kind) = 0;
  // The transaction-capture program; with the flag set its first word enables it.
  virtual std::int32_t loadTransCapture(std::uint8_t flag) = 0;
  // The response limit register for a limit of requests per second.
  virtual std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) = 0;
};

}  // namespace probeengine
