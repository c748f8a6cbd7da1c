// Kills a program that saves the configuration at random points of many saves (inside the
// packing tool, while the archive is installed, while it is extracted again), or kills only its
// packing tool half-way, and checks after each round that the stored archive is a complete
// configuration: the last one saved before the kill, or the one being saved when it came.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "paramdb/archive.h"
#include "platform/cmd.h"
#include "platform/paths.h"

namespace {

using kit::read_file;

struct Round {
  long last_started = -1;
  long last_done = -1;
};

// Parent pid and command name of a process, from /proc; false when it is gone.
bool proc_info(pid_t pid, pid_t& ppid, std::string& comm) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return false;
  }
  comm = stat.substr(open + 1, close - open - 1);
  ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return true;
}

// The processes below root (children, their children ...).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    pid_t ppid = 0;
    std::string comm;
    if (proc_info(static_cast<pid_t>(std::atol(name.c_str())), ppid, comm)) {
      all.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), ppid);
    }
  }
  std::vector<pid_t> out{root};
  for (std::size_t k = 0; k < out.size(); ++k) {
    for (const auto& [pid, ppid] : all) {
      if (ppid == out[k]) {
        out.push_back(pid);
      }
    }
  }
  out.erase(out.begin());
  return out;
}

// Waits (bounded) for the saver's packing tool to start, lets it work for a while, and kills it
// with everything it started; the saver itself goes on.
void kill_packing_tool(pid_t saver, int after_ms) {
  for (int tries = 0; tries < 5000; ++tries) {
    for (pid_t child : descendants(saver)) {
      pid_t ppid = 0;
      std::string comm;
      if (proc_info(child, ppid, comm) && ppid == saver && comm == "qorcomp") {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        for (int pass = 0; pass < 2; ++pass) {
          std::vector<pid_t> tree = descendants(child);
          tree.push_back(child);
          for (pid_t p : tree) {
            ::kill(p, SIGKILL);
          }
        }
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the packing tool never started";
}

// Starts the saver in a process group of its own, lets it run for a while (first killing its
// packing tool half-way when tool_ms is not negative, or first letting it finish a whole save when
// after_a_save), kills the whole group (the packing tools with it) and returns what it reported.
Round run_and_kill(long first, int run_ms, int tool_ms, bool after_a_save, const std::string& log_file) {
  kit::ChildProgram saver;
  EXPECT_TRUE(saver.start({kit::program("archive_saver"), std::to_string(first)}, {}, log_file));
  if (tool_ms >= 0) {
    kill_packing_tool(saver.pid(), tool_ms);
  }
  if (after_a_save) {
    EXPECT_TRUE(saver.wait_for_log("done ", 60000)) << "no save finished";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  saver.kill_group();
  // Its lines "start g" and "done g" (the log also holds what its tools wrote on standard error).
  Round r;
  std::stringstream ss(saver.log());
  for (std::string line; std::getline(ss, line);) {
    std::stringstream fields(line);
    std::string word;
    long g = 0;
    if (!(fields >> word >> g)) {
      continue;
    }
    if (word == "start") {
      r.last_started = g;
    } else if (word == "done") {
      r.last_done = g;
    }
  }
  return r;
}

// The generation of a complete archive, or -1 when it is not one: it unpacks, its manifest
// describes its text file, and the text file has every line of the configuration.
long archive_generation(const std::string& archive, const std::string& scratch, std::size_t expected_lines) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  if (kit::run_program({"tar", "xjf", archive, "-C", scratch}).exit_code != 0) {
    return -1;
  }
  const std::string text = read_file(scratch + "/istate.conf");
  const std::string digest = kit::run_program({"md5sum", scratch + "/istate.conf"}).output.substr(0, 32);
  std::string manifest_word;
  std::stringstream(read_file(scratch + "/manifest")) >> manifest_word;
  if (manifest_word != digest) {
    return -1;
  }
  std::size_t lines = 0;
  long generation = -1;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    ++lines;
    if (l.rfind("1110\t0\t0\t0\t", 0) == 0) {
      generation = std::atol(l.c_str() + 11);
    }
  }
  if (text.empty() || text.back() != '\n' || lines != expected_lines ||
      text.rfind(paramdb::ParamArchive::header_text() + "\n", 0) != 0) {
    return -1;
  }
  return generation;
}

TEST(ArchiveCrash, StoredArchiveIsAlwaysACompleteConfiguration) {
  kit::ScopedCardRoot card;
  const std::string root = card.path();
  std::filesystem::create_directories(plat::card_path("/active/config"));
  ::setenv("CARD_BIN_DIR", (kit::build_dir() + "/bin").c_str(), 1);
  const std::string archive = plat::card_path(paramdb::kConfigArchivePath);
  const std::string scratch = root + "/check";

  // One complete save first: the configuration every later kill must keep or replace whole.
  ASSERT_EQ(kit::run_program({kit::program("archive_saver"), "1", "1"}).exit_code, 0);
  std::size_t expected_lines = 0;
  {
    std::filesystem::create_directories(scratch);
    ASSERT_EQ(kit::run_program({"tar", "xjf", archive, "-C", scratch}).exit_code, 0);
    std::stringstream ss(read_file(scratch + "/istate.conf"));
    for (std::string l; std::getline(ss, l);) {
      ++expected_lines;
    }
  }
  ASSERT_GT(expected_lines, 4000u);
  ASSERT_EQ(archive_generation(archive, scratch, expected_lines), 1);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(0, 900);
  std::uniform_int_distribution<int> tool_ms(0, 150);
  long stored = 1;
  long next = 2;
  int saves_done = 0;
  for (int round = 0; round < 40; ++round) {
    const int ms = run_ms(rng);
    // Every fourth round kills only after a whole save, however long saves take on a loaded
    // machine, so that the rounds cover whole saves as well as interrupted ones.
    const Round r = run_and_kill(next, ms, round % 2 == 1 ? tool_ms(rng) : -1, round % 4 == 2, root + "/saver.out");
    const long g = archive_generation(archive, scratch, expected_lines);
    ASSERT_NE(g, -1) << "round " << round << " after " << ms << " ms: the stored archive is not complete";
    // Old or new: at least the last save that finished, at most the one that was running.
    const long oldest = r.last_done >= 0 ? r.last_done : stored;
    const long newest = r.last_started >= 0 ? r.last_started : stored;
    EXPECT_GE(g, oldest) << "round " << round;
    EXPECT_LE(g, newest) << "round " << round;
    if (r.last_done >= next) {
      saves_done += static_cast<int>(r.last_done - next + 1);
    }
    stored = g;
    next = std::max(next, r.last_started + 1);
  }
  // The rounds covered whole saves as well as interrupted ones.
  EXPECT_GT(saves_done, 0);
}

}  // namespace
