// The parameter daemon's client for tests: answers from a table of texts that starts as a plain working
// configuration of one unbonded port (engine 0 on eth2, IPv6 without VLANs, no static client),
// with reads that a test makes fail, and a count of reads per parameter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ptpgm/param_source.h"

namespace ptpgm::testing {

// The plain configuration: parameter id and value text (the same for every index).
inline const std::map<int, std::string>& plainConfiguration() {
  static const std::map<int, std::string> values = {
      {1057, "0"},
      {1151, "0"},
      {1047, "2"},
      {1058, "0"},
      {1006, "0"},
      {1024, "0"},
      {1023, "500"},
      {1098, "64"},
      {1009, "0"},
      {1011, "1"},
      {1178, "FE800000000000000000000000000111,64,00000000000000000000000000000000"},
      {1025, "FF:FF:FF:FF:FF:FF:FF:FF"},
      {1060, "0"},
      {1106, "300"},
      {1030, "0"},
      {1096, "0"},
      {1154, "90"},
      {1097, "0"},
      {1103, "0"},
      {1053, "0"},
      {2002, "0"},
      {2025, "1"},
      {2038, "0"},
      {2037, "1"},
      {1131, "1"},
      {2033, "9"},
      {1000, "37"},
      {1133, "0"},
      {1119, "1"},
      {1022, "1"},
      {1038, "1"},
      {1028, "0"},
      {1026, "128"},
      {1027, "128"},
      {1064, "512000"},
      {1032, "-3"},
      {1031, "-7"},
      {1033, "-7"},
      {1039, "1000"},
      {1163, "0"},
      {1101, "0"},
      {1199, "0"},
      {1198, "6,33,25600,32,1,1,1,1"},
      {1067, "2"},
      {1167, "0"},
      {1099, "3"},
      {1088, "0"},
      {1040, "0"},
      {1041, "::"},
      {1042, "0"},
      {1043, "FF:FF:FF:FF:FF:FF:FF:FF"},
      {1044, "-3"},
      {1045, "1"},
      {1046, "-3"},
      {1034, "0"},
      {1160, "0"},
      {1182, "0"},
      {1183, "0,0,00000000000000000000000000000000,0,00000000000000000000000000000000"},
  };
  return values;
}

// The card and engine indexes that the interface tables' tests read their rows at.
inline constexpr std::uint16_t kCard = 1;
inline constexpr std::uint16_t kEngine = 2;

class TableParams : public ParamSource {
 public:
  TableParams() : byId_(plainConfiguration()) {}

  // The value of a parameter at every index, or at one index triple.
  void set(int id, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    byId_[id] = std::move(text);
  }
  void set(int id, int i1, int i2, int i3, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    byIndex_[{id, i1, i2, i3}] = std::move(text);
  }
  // The next `times` reads of the parameter fail (-1: every read).
  void fail(int id, int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[id] = times;
  }
  int reads(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(id);
    return it == reads_.end() ? 0 : it->second;
  }
  // Whether some read of the parameter asked for normal priority.
  bool readAtNormalPriority(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return normal_.count(id) != 0;
  }

  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) override {
    return lookup(id, ind1, ind2, ind3, out, highPriority);
  }

 private:
  int lookup(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_[id];
    if (!highPriority) {
      normal_.insert(id);
    }
    auto f = failing_.find(id);
    if (f != failing_.end() && f->second != 0) {
      if (f->second > 0) {
        --f->second;
      }
      return -1;
    }
    auto exact = byIndex_.find({id, ind1, ind2, ind3});
    if (exact != byIndex_.end()) {
      out = exact->second;
      return 0;
    }
    auto any = byId_.find(id);
    if (any == byId_.end()) {
      return -1;
    }
    out = any->second;
    return 0;
  }

  mutable std::mutex mutex_;
  std::map<int, std::string> byId_;
  std::map<std::tuple<int, int, int, int>, std::string> byIndex_;
  std::map<int, int> failing_;
  std::map<int, int> reads_;
  std::set<int> normal_;
};

}  // namespace ptpgm::testing
