// A fake parameter daemon for tests of the daemons that read their configuration: it serves the
// request socket "/tmp/.paramd" below the current card root and answers each GET from a table
// keyed by (id, ind1, ind2, ind3) with the row's text (status 0). A row that is not in the table,
// or that a test marked failing, answers "Invalid Id" (status 2); a SET answers status 0 and
// changes nothing. It counts the reads of each id and keeps the values that SETs carried.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/serve.h"

namespace fakes {

class FakeParamd {
 public:
  using Key = std::tuple<int, int, int, int>;

  FakeParamd() = default;
  ~FakeParamd() { stop(); }
  FakeParamd(const FakeParamd&) = delete;
  FakeParamd& operator=(const FakeParamd&) = delete;

  // Serves the socket; false when it cannot be made.
  bool start();
  void stop() { serve_.stop(); }

  void set(int id, int ind1, int ind2, int ind3, std::string value);
  void erase(int id, int ind1, int ind2, int ind3);
  // Every read of this id fails from now on.
  void fail(int id);
  int reads(int id) const;
  // The value texts of every SET of this id, oldest first.
  std::vector<std::string> sets(int id) const;

 private:
  void answer(plat::UniqueFd conn);

  ServeThread serve_;
  mutable std::mutex mutex_;
  std::map<Key, std::string> values_;
  std::set<int> failing_;
  std::map<int, int> reads_;
  std::map<int, std::vector<std::string>> sets_;
};

}  // namespace fakes
