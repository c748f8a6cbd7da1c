// How the service daemons read their configuration from the parameter daemon.
//
// A read succeeds only when the call itself succeeds and the reply's status is 0; the value is
// the reply's text. A high-priority read goes ahead of ordinary requests. A daemon reads through
// the parameter daemon's client library (istateParamSource); tests answer from a table.
#pragma once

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
};

// The parameter daemon over its request socket (libkorv_istate).
ParamSource& istateParamSource();

// 0 with the leading decimal number of the value text (0 when there is none), or -1.
int readParamNumber(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value, bool highPriority);

}  // namespace svc
