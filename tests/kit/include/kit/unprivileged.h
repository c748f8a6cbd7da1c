// A program of the build run as the unprivileged user 65534, as the daemons' "not root" checks
// need. That user must be able to reach the program and the build's shared libraries; a build
// folder it cannot reach (a clone in root's home, which is 0700) is copied first: the program and
// the libraries into a folder of the test's own, open to everyone, removed with the object (and
// by the test's teardown when the test never gets to its end).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"

namespace kit {

class Unprivileged {
 public:
  static constexpr const char* kUid = "65534";

  explicit Unprivileged(const std::string& name) : program_(program(name)) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(program_, ec);
    if (!ec && reachable(absolute)) {
      program_ = absolute.string();
      return;
    }
    char tmpl[] = "/tmp/card-unprivXXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
      return;
    }
    dir_ = dir;
    record_made("dirs", dir_);
    fs::create_directories(dir_ + "/lib", ec);
    const std::string copy = dir_ + "/" + name;
    fs::copy_file(program_, copy, ec);
    for (const auto& entry : fs::directory_iterator(build_dir() + "/lib", ec)) {
      const std::string file = entry.path().filename().string();
      if (file.find(".so") != std::string::npos) {
        // A versioned name and its link both become files of their own.
        fs::copy_file(entry.path(), dir_ + "/lib/" + file, ec);
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      (void)::chmod(entry.path().c_str(), 0755);
    }
    // The sanitizers' suppressions file lies in the same closed tree.
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr) {
      asanOptions_ = options;
      const std::string key = "suppressions=";
      if (const std::size_t at = asanOptions_.find(key); at != std::string::npos) {
        const std::size_t from = at + key.size();
        const std::size_t to = std::min(asanOptions_.find(':', from), asanOptions_.size());
        const std::string suppressions = dir_ + "/asan_suppressions.txt";
        fs::copy_file(asanOptions_.substr(from, to - from), suppressions, ec);
        (void)::chmod(suppressions.c_str(), 0644);
        asanOptions_.replace(from, to - from, suppressions);
      }
    }
    (void)::chmod(dir_.c_str(), 0755);
    program_ = copy;
  }
  ~Unprivileged() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

  // The command that runs the program as that user, without its groups, before the program's
  // own arguments.
  std::vector<std::string> argv() const {
    std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kUid, std::string("--regid=") + kUid,
                                     "--clear-groups"};
    if (!dir_.empty()) {
      argv.insert(argv.end(), {"/usr/bin/env", "LD_LIBRARY_PATH=" + dir_ + "/lib"});
      if (!asanOptions_.empty()) {
        argv.push_back("ASAN_OPTIONS=" + asanOptions_);
      }
    }
    argv.push_back(program_);
    return argv;
  }

 private:
  // Whether every folder on the way is open to others and the program is theirs to run.
  static bool reachable(const std::filesystem::path& path) {
    struct stat st {};
    std::filesystem::path at = path.root_path();
    for (auto it = path.begin(); it != path.end(); ++it) {
      if (it == path.begin()) {
        continue;
      }
      at /= *it;
      if (::stat(at.c_str(), &st) != 0) {
        return false;
      }
      const bool last = std::next(it) == path.end();
      const mode_t need = last ? (S_IROTH | S_IXOTH) : S_IXOTH;
      if ((st.st_mode & need) != need) {
        return false;
      }
    }
    return true;
  }

  std::string program_;
  std::string dir_;
  std::string asanOptions_;
};

}  // namespace kit
