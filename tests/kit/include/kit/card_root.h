// Private card roots: a fresh folder under the system's temporary directory (with its "/tmp"
// made, unless the test checks that the code makes it) for the life of the object, removed
// afterwards. A ScopedCardRoot is also the process's card root meanwhile; a TempCardRoot is one
// that other programs (or a second card) use.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace kit {

enum class Folders { kTmp, kNone };

class TempCardRoot {
 public:
  explicit TempCardRoot(Folders folders = Folders::kTmp) {
    char tmpl[] = "/tmp/cardXXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    path_ = dir != nullptr ? dir : "";
    if (!path_.empty() && folders == Folders::kTmp) {
      std::error_code ec;
      std::filesystem::create_directories(path_ + "/tmp", ec);
    }
  }
  ~TempCardRoot() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempCardRoot(const TempCardRoot&) = delete;
  TempCardRoot& operator=(const TempCardRoot&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ScopedCardRoot : public TempCardRoot {
 public:
  explicit ScopedCardRoot(Folders folders = Folders::kTmp) : TempCardRoot(folders) { plat::set_card_root(path()); }
  ~ScopedCardRoot() { plat::set_card_root(""); }
};

}  // namespace kit
