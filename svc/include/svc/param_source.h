// How the service daemons read their configuration from the parameter daemon.
//
// A read succeeds only when the call itself succeeds and the reply's status is 0; the value is
// the reply's text. A high-priority read goes ahead of ordinary requests. A daemon that also
// writes, or needs the reply's status itself, uses the forms with the status byte. A daemon reads
// and writes through the parameter daemon's client library (istateParamSource); tests answer from
// a table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace svc {

// The priority argument of ParamSource::get, by name.
inline constexpr bool kHighPriority = true;
inline constexpr bool kNormalPriority = false;

class ParamSource {
 public:
  virtual ~ParamSource() = default;
  // 0 with the value text in out, or -1 (out then holds nothing useful).
  virtual int get(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) = 0;
  // The same read, waiting a few seconds at most for the answer: the reads a daemon's management
  // thread makes while it serves a request. The parameter daemon answers a read only after the
  // action it is running, and its actions call the daemons, so an unbounded read there could
  // wait for good. A source that answers at once reads as get().
  virtual int getBounded(int id, int ind1, int ind2, int ind3, std::string& out) {
    return get(id, ind1, ind2, ind3, out, true);
  }
  // An ordinary read as the parameter daemon answers it, for a daemon that tells a call that
  // failed from a read the daemon refused: the call's result (0 when answered) and the reply's
  // status byte; the value text in out when the call succeeded. A source with no status of its own
  // answers as get() does, with status 0.
  virtual int getWithStatus(int id, int ind1, int ind2, int ind3, std::string& out, std::uint8_t& status) {
    status = 0;
    return get(id, ind1, ind2, ind3, out, false);
  }
  // A write of a value text: the call's result (0 when answered) and the reply's status byte. A
  // source that only answers reads refuses every write.
  virtual int setWithStatus(int /*id*/, int /*ind1*/, int /*ind2*/, int /*ind3*/, const std::string& /*value*/,
                            std::uint8_t& status) {
    status = kRefusedStatus;
    return -1;
  }

  // The status a source that only answers reads gives a write.
  static constexpr std::uint8_t kRefusedStatus = 0xFF;
};

// The parameter daemon over its request socket (libkorv_istate).
ParamSource& istateParamSource();

// 0 with the leading decimal number of the value text (0 when there is none), or -1.
int readParamNumber(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value, bool highPriority);

// A start-up read, which may come before the parameter daemon answers: up to five reads of the
// number at indexes 0, 0, 0 with sleepMs(500) between two; 0 with the value of the first read that
// succeeds, or -1 when all five failed.
int readParamNumberRetrying(ParamSource& source, int id, long* value, bool highPriority,
                            const std::function<void(int ms)>& sleepMs);

}  // namespace svc
