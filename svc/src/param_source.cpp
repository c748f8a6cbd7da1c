/*
 * Puts the istate parameter calls behind the ParamSource interface and reads parameters as
 * numbers. The plain reads fold a failed call and a non-zero status into -1, while the WithStatus
 * pair hands both back separately. The number helpers work on any ParamSource, the retrying one by
 * repeating the single read.
 */
#include "svc/param_source.h"

#include <cstdint>
#include <cstdlib>

#include "korv_istate.h"

namespace svc {

namespace {

constexpr int kStartupReadTries = 5;
constexpr int kStartupRetryMs = 500;

class IstateParamSource final : public ParamSource {
 public:
  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) override {
    // The extra byte leaves room for the terminator after a value of full length.
    char value[ISTATE_VALUE_MAX + 1] = {};
    std::uint8_t status = 0;
    const int rc = highPriority ? istate_get_param_hi_pri(id, ind1, ind2, ind3, value, &status)
                                : istate_get_param(id, ind1, ind2, ind3, value, &status);
    // A zero return code is not enough, the status must be zero too.
    if (rc != 0 || status != 0) {
      out.clear();
      return -1;
    }
    value[ISTATE_VALUE_MAX] = '\0';
    out = value;
    return 0;
  }
  int getBounded(int id, int ind1, int ind2, int ind3, std::string& out) override {
    char value[ISTATE_VALUE_MAX + 1] = {};
    std::uint8_t status = 0;
    if (istate_get_param_tmo(id, ind1, ind2, ind3, value, &status) != 0 || status != 0) {
      out.clear();
      return -1;
    }
    value[ISTATE_VALUE_MAX] = '\0';
    out = value;
    return 0;
  }
  int getWithStatus(int id, int ind1, int ind2, int ind3, std::string& out, std::uint8_t& status) override {
    char value[ISTATE_VALUE_MAX + 1] = {};
    const int rc = istate_get_param(id, ind1, ind2, ind3, value, &status);
    // Here out is filled whatever the status says, and keeps its old content when the call fails.
    if (rc == 0) {
      value[ISTATE_VALUE_MAX] = '\0';
      out = value;
    }
    return rc;
  }
  int setWithStatus(int id, int ind1, int ind2, int ind3, const std::string& value, std::uint8_t& status) override {
    return istate_set_param(id, ind1, ind2, ind3, value.c_str(), &status);
  }
};

}  // namespace

ParamSource& istateParamSource() {
  static IstateParamSource source;
  return source;
}

// Leaves *value untouched when the read fails; "12ab" gives 12.
int readParamNumber(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value, bool highPriority) {
  std::string text;
  if (source.get(id, ind1, ind2, ind3, text, highPriority) != 0) {
    return -1;
  }
  *value = std::strtol(text.c_str(), nullptr, 10);
  return 0;
}

int readParamNumberRetrying(ParamSource& source, int id, long* value, bool highPriority,
                            const std::function<void(int ms)>& sleepMs) {
  for (int attempt = 0; attempt < kStartupReadTries; ++attempt) {
    if (readParamNumber(source, id, 0, 0, 0, value, highPriority) == 0) {
      return 0;
    }
    // No wait follows the last try: five reads, four waits, two seconds in all.
    if (attempt + 1 < kStartupReadTries) {
      sleepMs(kStartupRetryMs);
    }
  }
  return -1;
}

}  // namespace svc
