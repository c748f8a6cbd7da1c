/*
 * Records what the daemon asks of its environment and answers from values a test has set
 * beforehand. The FPGA and parameter doubles also keep state, so a pulse, a set time or an
 * accepted write shows in later reads. The FPGA, leap, management-card and system-time doubles
 * append under a mutex and hand out copies, so a test can inspect the calls while daemon threads
 * go on making them.
 */
#include "tod/testing/fake_env.h"

#include <cstring>

namespace tod::testing {

int FakeFpga::request(unsigned req, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t value = 0;
  // This request carries a single byte, so reading a 32-bit word here would run past the caller's
  // variable. The four requests excluded below only write through arg, so their word is recorded
  // as 0.
  if (req == kReqLeapValid && arg != nullptr) {
    value = *static_cast<std::uint8_t*>(arg);
  } else if (arg != nullptr && req != kReqStatus && req != kReqTimeStatus && req != kReqGpsSeconds &&
             req != kReqGpsPtpSeconds) {
    value = *static_cast<std::uint32_t*>(arg);
  }
  // Recorded before the failure check, so calls and count include attempts that were made to fail.
  calls_.push_back({req, value});
  auto f = fail.find(req);
  if (f != fail.end() && f->second != 0) {
    // A positive count is used up one failure at a time and then the request works again; a
    // negative one is left alone and fails for ever. A failing request returns before the switch,
    // so a failed pulse does not advance gps.
    if (f->second > 0) {
      --f->second;
    }
    return -1;
  }
  switch (req) {
    case kReqStatus:
      *static_cast<std::uint32_t*>(arg) = status_word;
      break;
    case kReqTimeStatus:
      *static_cast<std::uint32_t*>(arg) = time_status;
      break;
    case kReqGpsSeconds:
      *static_cast<std::uint32_t*>(arg) = gps;
      break;
    case kReqPulse:
      ++gps;
      break;
    case kReqSetGpsTime:
      gps = value;
      break;
    case kReqGpsPtpSeconds: {
      // With gps at 1000000000 and ptp_error at -2 the pair is 1000000000 and 1315964817; the
      // unsigned cast makes a negative error wrap to the right sum.
      std::uint32_t out[2] = {gps, gps + kGpsToPtp + static_cast<std::uint32_t>(ptp_error)};
      std::memcpy(arg, out, sizeof out);
      break;
    }
    case kReqJamPtpClock:
      ptp_error = 0;
      break;
    default:
      break;
  }
  return 0;
}

std::vector<FpgaCall> FakeFpga::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FpgaCall> FakeFpga::calls_of(unsigned req) const {
  std::vector<FpgaCall> out;
  // Filters the copy from calls(), which takes the lock itself; holding the non-recursive mutex
  // here as well would deadlock.
  for (const FpgaCall& c : calls()) {
    if (c.req == req) {
      out.push_back(c);
    }
  }
  return out;
}

std::uint32_t FakeFpga::last(unsigned req, std::uint32_t none) const {
  const std::vector<FpgaCall> of = calls_of(req);
  return of.empty() ? none : of.back().value;
}

void FakeFpga::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

namespace {

bool at_zero_indexes(int ind1, int ind2, int ind3) { return ind1 == 0 && ind2 == 0 && ind3 == 0; }

}  // namespace

// Folds the status into the result: a read with a nonzero status gives -1 although the call itself
// returned 0.
int FakeParams::get(int id, int ind1, int ind2, int ind3, std::string& value, bool /*highPriority*/) {
  std::uint8_t st = 0;
  return getWithStatus(id, ind1, ind2, ind3, value, st) == 0 && st == 0 ? 0 : -1;
}

int FakeParams::getWithStatus(int id, int ind1, int ind2, int ind3, std::string& value, std::uint8_t& st) {
  reads.push_back(id);
  if (!at_zero_indexes(ind1, ind2, ind3)) {
    st = 0;
    return -1;
  }
  const int rc = result.count(id) != 0 ? result[id] : 0;
  st = status.count(id) != 0 ? status[id] : 0;
  auto v = values.find(id);
  if (v == values.end()) {
    // An id without a value fails even when no failure was ordered, and an ordered result takes
    // precedence over the plain -1. The caller's value stays untouched.
    return rc != 0 ? rc : -1;
  }
  value = v->second;
  return rc;
}

int FakeParams::setWithStatus(int id, int ind1, int ind2, int ind3, const std::string& value, std::uint8_t& st) {
  writes.push_back({id, value});
  if (!at_zero_indexes(ind1, ind2, ind3)) {
    st = 0;
    return -1;
  }
  const int rc = result.count(id) != 0 ? result[id] : 0;
  st = status.count(id) != 0 ? status[id] : 0;
  // Status 11 stores the value just as 0 does; with another status or a nonzero result the write
  // is recorded but later reads still give the old value.
  if (rc == 0 && (st == 0 || st == 11)) {
    values[id] = value;
  }
  return rc;
}

int FakeLeaps::ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({'N', instance, pending});
  return 0;
}

int FakeLeaps::ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({'P', instance, pending});
  return 0;
}

int FakeLeaps::ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                         std::int8_t pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({'S', instance, pending, utc_offset, valid});
  return 0;
}

std::vector<LeapCall> FakeLeaps::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeLeaps::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int FakeImc::forwardAck(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                        std::uint8_t& flag) {
  Sent s{card, daemon_id, std::vector<std::uint8_t>(msg.begin(), msg.end())};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(s);
  }
  flag = 0;
  // Runs after the lock is released, so the callback may call sent() or cause another message
  // without deadlocking.
  if (on_send) {
    on_send(s);
  }
  return 0;
}

std::vector<FakeImc::Sent> FakeImc::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int FakeSystemTime::set(std::int64_t unix_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  times_.push_back(unix_seconds);
  return 0;
}

std::vector<std::int64_t> FakeSystemTime::times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

}  // namespace tod::testing
