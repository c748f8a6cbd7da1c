// The engine's notices: each code becomes an alarm of the card, or (code 19) the active
// reference card parameter. The meaning of a code is the engine's; the daemon maps numbers.
#include <array>

#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "korv_istate.h"
#include "platform/fpga.h"

namespace enginelink {
namespace {

enum class NoticeKind : std::uint8_t {
  kNone,         // no event
  kAlarm,        // the alarm, value 0
  kStandby,      // the alarm under the standby rule
  kInstanceOne,  // the alarm with instance 1
  kActiveRef,    // parameter 1118
  kValueIsCode,  // alarm 999 with the code as its value
};

struct NoticeRow {
  std::uint16_t alarm;
  NoticeKind kind;
};

constexpr std::uint16_t kEngineEvent = 999;
constexpr int kActiveRefParam = 1118;
constexpr std::uint32_t kStandbyMask = 0x28;  // this card active (0x08), peer active (0x20)
constexpr std::uint32_t kStandbyCard = 0x20;

// clang-format off
constexpr std::array<NoticeRow, 42> kNoticeTable = {{
    {999, NoticeKind::kAlarm}, {0, NoticeKind::kNone},  {0, NoticeKind::kNone},   {23, NoticeKind::kAlarm},    // 0-3
    {0, NoticeKind::kNone},    {0, NoticeKind::kNone},  {0, NoticeKind::kNone},   {0, NoticeKind::kNone},      // 4-7
    {24, NoticeKind::kAlarm},  {25, NoticeKind::kAlarm}, {26, NoticeKind::kAlarm}, {27, NoticeKind::kAlarm},   // 8-11
    {28, NoticeKind::kAlarm},  {29, NoticeKind::kAlarm}, {30, NoticeKind::kAlarm}, {31, NoticeKind::kAlarm},   // 12-15
    {0, NoticeKind::kNone},    {0, NoticeKind::kNone},  {46, NoticeKind::kInstanceOne},                         // 16-18
    {0, NoticeKind::kActiveRef},                                                                               // 19
    {0, NoticeKind::kNone},    {0, NoticeKind::kNone},  {0, NoticeKind::kNone},   {0, NoticeKind::kNone},      // 20-23
    {33, NoticeKind::kAlarm},  {0, NoticeKind::kNone},  {77, NoticeKind::kAlarm}, {34, NoticeKind::kStandby},  // 24-27
    {35, NoticeKind::kStandby}, {36, NoticeKind::kAlarm}, {37, NoticeKind::kAlarm}, {38, NoticeKind::kAlarm},  // 28-31
    {39, NoticeKind::kStandby}, {40, NoticeKind::kStandby}, {73, NoticeKind::kAlarm}, {74, NoticeKind::kAlarm}, // 32-35
    {52, NoticeKind::kAlarm},  {61, NoticeKind::kAlarm}, {62, NoticeKind::kAlarm}, {999, NoticeKind::kValueIsCode}, // 36-39
    {63, NoticeKind::kAlarm},  {64, NoticeKind::kAlarm},                                                       // 40-41
}};
// clang-format on

}  // namespace

void CRouteThread::HandleNotice(std::span<const std::uint8_t> payload) {
  EngineNotice notice;
  // A notice shorter than its 12 bytes, or another type on the port, is dropped.
  if (!DecodeNotice(payload, notice) || notice.type != kMsgNotice) {
    return;
  }
  MapNotice(notice);
}

void CRouteThread::MapNotice(const EngineNotice& notice) {
  const bool fpgaOpen = targets_ != nullptr && targets_->OpenFpga();
  NoticeRow row{kEngineEvent, NoticeKind::kValueIsCode};
  if (notice.code < kNoticeTable.size()) {
    row = kNoticeTable[notice.code];
  }
  std::uint32_t instance = notice.instance;
  std::uint32_t state = notice.state;
  std::uint32_t value = 0;
  switch (row.kind) {
    case NoticeKind::kNone:
      return;
    case NoticeKind::kActiveRef: {
      if (notice.instance > 4) {
        return;
      }
      if (notice.state != 0) {
        std::fill(std::begin(refFlags_), std::end(refFlags_), 0);
        refFlags_[notice.instance] = 1;
      } else {
        refFlags_[notice.instance] = 0;
      }
      const char* text = refFlags_[3] != 0 || refFlags_[4] != 0 ? "3" : refFlags_[0] != 0 ? "1" : "0";
      if (targets_ != nullptr) {
        targets_->SetActiveRefCard(text);
      }
      return;
    }
    case NoticeKind::kInstanceOne:
      instance = 1;
      break;
    case NoticeKind::kValueIsCode:
      value = notice.code & 0xFFu;
      break;
    case NoticeKind::kStandby: {
      std::uint32_t status = 0;
      if (fpgaOpen && targets_->ReadCardStatus(status) && (status & kStandbyMask) == kStandbyCard &&
          (instance == 3 || instance == 4) && state == 1) {
        state = 0;  // the standby card does not raise what the active card reports
      }
      break;
    }
    case NoticeKind::kAlarm:
      break;
  }
  if (GetRuntime().alarm != nullptr) {
    GetRuntime().alarm->sendEvent(row.alarm, instance, state, value);
  }
}

KorvNoticeTargets::~KorvNoticeTargets() {
  if (fpga_ >= 0) {
    plat::fpga::close_device(fpga_);
  }
}

bool KorvNoticeTargets::OpenFpga() {
  if (fpga_ < 0) {
    fpga_ = plat::fpga::open_device();
  }
  return fpga_ >= 0;
}

bool KorvNoticeTargets::ReadCardStatus(std::uint32_t& status) {
  return fpga_ >= 0 && plat::fpga::request(fpga_, plat::fpga::kStatusWord, &status) == 0;
}

void KorvNoticeTargets::SetActiveRefCard(const char* value) {
  std::uint8_t status = 0;
  istate_set_param(kActiveRefParam, 0, 0, 0, value, &status);
}

}  // namespace enginelink
