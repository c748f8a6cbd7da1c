// Private card roots: a fresh folder under the system's temporary directory (with its "/tmp"
// made, unless the test checks that the code makes it) for the life of the object, removed
// afterwards with the IPC objects named after it (the POSIX message queues and the redundancy
// status block that the card's programs made for this root; the status block outlives its daemon
// by design). A ScopedCardRoot is also the process's card root meanwhile; a TempCardRoot is one
// that other programs (or a second card) use. Under tests/kit/run-test each root is recorded as
// the test's own, so that it and its IPC objects go even when the test never gets to its end.
#pragma once

#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "korv_hsbd_block.h"
#include "platform/paths.h"

namespace kit {

enum class Folders { kTmp, kNone };

// Adds a line to the running test's record of what it made (tests/kit/leftovers.sh: "roots",
// "dirs", "netns"); nothing outside run-test.
inline void record_made(const char* kind, const std::string& what) {
  const char* owner = std::getenv("CARD_TEST_OWNER_DIR");
  if (owner != nullptr && *owner != '\0' && !what.empty()) {
    std::ofstream(std::string(owner) + "/" + kind, std::ios::app) << what << '\n';
  }
}

// Removes the POSIX message queues and the unattached redundancy status blocks of card roots
// (named by the platform's path helper for each root), in one pass over the queues.
inline void remove_root_ipc(const std::set<std::string>& roots) {
  std::error_code ec;
  for (const auto& q : std::filesystem::directory_iterator("/dev/mqueue", ec)) {
    const std::string name = q.path().filename().string();
    for (const std::string& root : roots) {
      const std::string suffix = plat::ipc_name("", root);
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::filesystem::remove(q.path(), ec);
        break;
      }
    }
  }
  for (const std::string& root : roots) {
    const int id = ::shmget(plat::ipc_key(korv::hsbd::kBlockKey, root), 0, 0);
    shmid_ds ds{};
    if (id >= 0 && ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
      (void)::shmctl(id, IPC_RMID, nullptr);
    }
  }
}

class TempCardRoot {
 public:
  explicit TempCardRoot(Folders folders = Folders::kTmp) {
    char tmpl[] = "/tmp/cardXXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    path_ = dir != nullptr ? dir : "";
    record_made("roots", path_);
    record_made("dirs", path_);
    if (!path_.empty() && folders == Folders::kTmp) {
      std::error_code ec;
      std::filesystem::create_directories(path_ + "/tmp", ec);
    }
  }
  ~TempCardRoot() {
    std::error_code ec;
    if (!path_.empty()) {
      // This root's, and those of the cards a test keeps below it (each with its own "tmp").
      std::set<std::string> roots{path_};
      for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() >= 3) {
          it.disable_recursion_pending();
        } else if (it->is_directory(ec) && it->path().filename() == "tmp") {
          roots.insert(it->path().parent_path().string());
        }
      }
      remove_root_ipc(roots);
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
