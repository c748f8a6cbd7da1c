// The parameter daemon's client for the probe's tests: answers from a table of texts, by
// parameter id alone or by id and indexes, with reads that a test makes fail, and the reads made.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "probe/param_source.h"

namespace probe::testing {

class TableParams : public ParamSource {
 public:
  using Key = std::tuple<int, int, int, int>;
  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) override {
    reads.push_back({id, ind1, ind2, ind3});
    highPriorityReads += highPriority ? 1 : 0;
    if (onRead) {
      onRead(id);
    }
    if (failing.count(id) != 0) {
      return -1;
    }
    auto exact = byIndex.find({id, ind1, ind2, ind3});
    if (exact != byIndex.end()) {
      out = exact->second;
      return 0;
    }
    auto any = byId.find(id);
    if (any == byId.end()) {
      return -1;
    }
    out = any->second;
    return 0;
  }
  std::map<int, std::string> byId;
  std::map<Key, std::string> byIndex;
  std::set<int> failing;
  // Called with each read's id before it is answered (what else happens while a read waits).
  std::function<void(int id)> onRead;
  std::vector<Key> reads;
  int highPriorityReads = 0;
};

}  // namespace probe::testing
