// Fixture of the archive and restore tests: a private card root with the card's folders, the
// stand-in packing tools of the build, a virtual clock, captured log lines, and a command runner
// that runs the real tools unless a test scripts an answer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/testing/archive_full_config.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb::testing {

// Runs commands for real, except those that match a scripted rule; records every command.
class ToolRunner : public plat::CommandRunner {
 public:
  struct Rule {
    std::vector<std::string> prefix;
    int exit_code = 0;
    std::function<void(const plat::CommandSpec&)> effect;
  };

  plat::CommandResult run(const plat::CommandSpec& cspec) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(cspec);
      for (const Rule& r : rules_) {
        if (cspec.argv.size() >= r.prefix.size() && std::equal(r.prefix.begin(), r.prefix.end(), cspec.argv.begin())) {
          if (r.effect) {
            r.effect(cspec);
          }
          plat::CommandResult res;
          res.exit_code = r.exit_code;
          res.wait_status = r.exit_code << 8;
          return res;
        }
      }
    }
    return real_.run(cspec);
  }

  void on(std::vector<std::string> prefix, int exit_code, std::function<void(const plat::CommandSpec&)> effect = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({std::move(prefix), exit_code, std::move(effect)});
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    calls_.clear();
  }

  // The recorded commands whose program is name.
  std::vector<plat::CommandSpec> calls_of(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<plat::CommandSpec> out;
    for (const auto& c : calls_) {
      if (!c.argv.empty() && c.argv[0] == name) {
        out.push_back(c);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<plat::CommandSpec> calls_;
  plat::SystemRunner real_;
};

using kit::read_file;

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The build's bin folder: where the test programs and the stand-in tools land.
inline std::string build_bin_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// Value texts of every archived element, by row.
using StoreSnapshot = std::vector<std::pair<std::string, std::string>>;

// Getters of the saved rows that have one, answering from the store (the daemon's getters read
// live values; these keep a round trip exact).
inline constexpr std::uint16_t kSavedGetterRows[] = {1000, 1023, 1025, 1158, 1159, 1160, 1161, 1162, 1163};
inline void bind_store_getters(Database& db) {
  for (std::uint16_t id : kSavedGetterRows) {
    register_param_getter(db, find_param(id)->get,
                          [&db, id](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, char* out) {
                            format_param_value(db, *find_param(id), i1, i2, i3,
                                               std::span<char>(out, kParamGetterOutSize));
                            return 0;
                          });
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card_root_.ok());
    for (const char* d : {"/active/config", "/active/appl", "/pst", "/tmp"}) {
      std::filesystem::create_directories(plat::card_path(d));
    }
    scratch_ = root_ + "/scratch";
    std::filesystem::create_directories(scratch_);
    ::setenv("CARD_BIN_DIR", build_bin_dir().c_str(), 1);
    plat::set_clock(&clock_);
    plat::set_runner(&runner_);
    plat::set_log_sink([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.emplace_back(text);
    });
    renew_db();
  }

  void TearDown() override {
    plat::set_log_sink(nullptr);
    plat::set_runner(nullptr);
    plat::set_clock(nullptr);
    db_.reset();
  }

  // A fresh database of a card on the 172 chassis network (eth0 172.16.250.21), with what the
  // fixture binds in each (bind_db).
  void renew_db() {
    db_.reset();
    db_ = std::make_unique<Database>(DatabaseEnv{[] { return 0xAC10FA15u; }});
    bind_db();
  }
  virtual void bind_db() {}
  Database& db() { return *db_; }

  static std::string card(std::string_view p) { return plat::card_path(p); }

  bool logged(std::string_view part) const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Packs a configuration text into an archive at a host path with the stand-in tool.
  void make_archive(const std::string& dest, const std::string& conf_text) {
    const std::string dir = scratch_ + "/pack";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/istate.conf", conf_text);
    plat::SystemRunner real;
    plat::CommandSpec cspec;
    cspec.argv = {"qorcomp", "a.bz2"};
    cspec.cwd = dir;
    ASSERT_TRUE(real.run(cspec).ok());
    std::filesystem::copy_file(dir + "/a.bz2", dest, std::filesystem::copy_options::overwrite_existing);
  }

  // A configuration text: the header, then the given value lines.
  static std::string conf(const std::string& lines, const std::string& header = "FILEVER=1 DBVER=1 CARDTYPE=1") {
    return header + "\n" + lines;
  }

  // The text file inside an archive at a host path ("" when it cannot be unpacked).
  std::string conf_in(const std::string& archive) {
    const std::string dir = scratch_ + "/unpack";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    plat::SystemRunner real;
    plat::CommandSpec cspec;
    cspec.argv = {"tar", "xjf", archive};
    cspec.cwd = dir;
    return real.run(cspec).ok() ? read_file(dir + "/istate.conf") : std::string();
  }

  std::string saved_conf() { return conf_in(card(kConfigArchivePath)); }

  // Loads a configuration text as the work copy, the way init_config does.
  int load_text(const std::string& conf_text, int is_init = 1, int not_change_ip = 0, int sync_active = 0) {
    std::filesystem::create_directories(card(kConfigWorkDir));
    make_archive(card(TMP_CONFIG_PATH), conf_text);
    return read_config(db(), is_init, not_change_ip, sync_active);
  }

  static const ParamDescriptor& row(std::uint16_t id) { return *find_param(id); }
  std::string value(std::uint16_t id, std::uint16_t i1 = 0, std::uint16_t i2 = 0, std::uint16_t i3 = 0) {
    return format_param_text(db(), row(id), i1, i2, i3);
  }
  // Sets a value through the row's validator, as a SET stores it.
  void set(std::uint16_t id, std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    void* parsed = buf.data();
    const ParamDescriptor& r = row(id);
    ASSERT_EQ(r.check(db(), r, {i1, i2, i3}, buf.data(), &parsed), 0) << id << " " << text;
    write_param_value(db(), r, i1, i2, i3, parsed);
  }

  // Every archived element's text, in table order.
  StoreSnapshot snapshot() {
    StoreSnapshot out;
    for (auto table : {param_table_card(), param_table_engine()}) {
      for (const ParamDescriptor& r : table) {
        if (!archived_row(r)) {
          continue;
        }
        for (std::uint16_t i1 = 0; i1 < r.ind1_count; ++i1) {
          for (std::uint16_t i2 = 0; i2 < r.ind2_count; ++i2) {
            for (std::uint16_t i3 = 0; i3 < r.ind3_count; ++i3) {
              out.emplace_back(std::to_string(r.id) + "/" + std::to_string(i1) + "/" + std::to_string(i2) + "/" +
                                   std::to_string(i3),
                               format_param_text(db(), r, i1, i2, i3));
            }
          }
        }
      }
    }
    return out;
  }

  std::unique_ptr<Database> db_;
  kit::ScopedCardRoot card_root_{kit::Folders::kNone};
  const std::string root_ = card_root_.path();
  std::string scratch_;
  plat::VirtualClock clock_{true};
  ToolRunner runner_;
  mutable std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

}  // namespace paramdb::testing
