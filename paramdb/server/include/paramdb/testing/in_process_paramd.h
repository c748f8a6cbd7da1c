// paramd's request server over a fresh database, running in the test's own process below its
// private card root: what the end-to-end tests of the daemons that read their settings through
// libkorv_istate talk to. The card's live rows (standby role, PTP port, oscillator, ...) are
// answered with values the test gives; the stored rows whose reads go through a getter answer
// from the store; every other row is the real database.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/server.h"

namespace paramdb::testing {

class InProcessParamd {
 public:
  // A row whose getter the test answers: by the value of `id` (live rows), or from the row's
  // store (stored rows).
  struct Row {
    const char* getter;
    std::uint16_t id;
  };

  InProcessParamd(std::span<const Row> live, std::span<const Row> stored, std::map<int, std::string> values)
      : values_(std::move(values)) {
    for (const Row& r : live) {
      const int id = r.id;
      register_param_getter(db_, r.getter, [this, id](std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(id);
        if (it == values_.end()) {
          return -1;
        }
        std::snprintf(out, kParamGetterOutSize, "%s", it->second.c_str());
        return 0;
      });
    }
    for (const Row& r : stored) {
      const ParamDescriptor* row = find_param(r.id);
      register_param_getter(db_, r.getter,
                            [this, row](std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out) {
                              format_param_value(db_, *row, ind1, ind2, ind3,
                                                 std::span<char>(out, kParamGetterOutSize));
                              return 0;
                            });
    }
    ParamServerOptions opt;
    opt.fifo_priority = 0;
    started_ = server_.start(opt) == ServerStart::kStarted;
  }
  ~InProcessParamd() { server_.stop(); }
  InProcessParamd(const InProcessParamd&) = delete;
  InProcessParamd& operator=(const InProcessParamd&) = delete;

  bool started() const { return started_; }
  Database& db() { return db_; }

  // The value a live row answers from now on; without one its read fails.
  void set_live(int id, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[id] = std::move(value);
  }
  void clear_live(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(id);
  }

  // Value lines "ID\tIND1\tIND2\tIND3\tVALUE\n", read as paramd reads its archive at start;
  // read_config_text's result.
  int configure(const std::string& lines) {
    const std::string text = ParamArchive::header_text() + "\n" + lines;
    std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) {
      return kConfigCannotOpen;
    }
    const int r = read_config_text(db_, f, 1, 1, 0);
    std::fclose(f);
    return r;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> values_;
  Database db_;
  ParamServer server_{db_};
  bool started_ = false;
};

}  // namespace paramdb::testing
