#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace plat {
namespace {

std::mutex root_mutex;
std::string* root_value = nullptr;

std::string normalise(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') {
    r.pop_back();
  }
  if (r == "/") {
    r.clear();
  }
  return r;
}

// FNV-1a over the root: stable between processes and builds.
std::uint32_t root_hash(std::string_view root) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : root) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

const std::string& card_root() {
  std::lock_guard<std::mutex> lock(root_mutex);
  // Follows CARD_ROOT at every call: each client library carries its own copy of these helpers,
  // and a process that moves its root (set_card_root() in tests) moves every copy's root with it.
  const char* env = std::getenv("CARD_ROOT");
  std::string now = normalise(env != nullptr ? env : "");
  if (root_value == nullptr) {
    root_value = new std::string(std::move(now));
  } else if (*root_value != now) {
    *root_value = std::move(now);
  }
  return *root_value;
}

void set_card_root(std::string_view root) {
  std::string r = normalise(root);
  {
    std::lock_guard<std::mutex> lock(root_mutex);
    if (root_value == nullptr) {
      root_value = new std::string(r);
    } else {
      *root_value = r;
    }
  }
  setenv("CARD_ROOT", r.c_str(), 1);
}

std::string card_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::string(path);
  }
  return card_root() + std::string(path);
}

bool card_path_into(std::string_view path, char* out, std::size_t out_size) {
  if (out == nullptr || out_size == 0) {
    return false;
  }
  std::string p = card_path(path);
  if (p.size() + 1 > out_size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, p.c_str(), p.size() + 1);
  return true;
}

std::string root_tag() { return root_tag(card_root()); }

std::string root_tag(std::string_view root) {
  if (root.empty()) {
    return "";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", root_hash(root));
  return buf;
}

std::string ipc_name(std::string_view name) { return ipc_name(name, card_root()); }

std::string ipc_name(std::string_view name, std::string_view root) {
  std::string tag = root_tag(root);
  if (tag.empty()) {
    return std::string(name);
  }
  return std::string(name) + "_" + tag;
}

key_t ipc_key(key_t key) { return ipc_key(key, card_root()); }

key_t ipc_key(key_t key, std::string_view root) {
  if (root.empty()) {
    return key;
  }
  // Keep the result positive and away from the card's own key.
  std::uint32_t offset = 1 + (root_hash(root) % 0x3FFFFFu) * 16u;
  return static_cast<key_t>((static_cast<std::uint32_t>(key) + offset) & 0x7FFFFFFFu);
}

bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) {
    return false;
  }
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) {
      next = path.size();
    }
    cur = path.substr(0, next);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return false;
      }
    }
    pos = next + 1;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool net_namespace_of(const std::string& path, struct stat& ns) { return ::stat(path.c_str(), &ns) == 0; }

bool same_namespace(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// The parent of process pid from its stat line ("pid (name) state ppid ..."); 0 when unknown.
pid_t parent_of(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) {
    return 0;
  }
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  int ppid = 0;
  if (end == nullptr || std::sscanf(end + 1, " %*c %d", &ppid) != 1) {
    return 0;
  }
  return ppid;
}

}  // namespace

bool may_change_network() {
  if (card_root().empty()) {
    return true;
  }
  struct stat self {};
  if (!net_namespace_of("/proc/self/ns/net", self)) {
    return false;
  }
  // The machine's own network is the one of its first process; where that may not be looked at
  // (a container), it is the one of the oldest ancestor that may, and a namespace made by name
  // (ip netns add) is always one of the card's own.
  struct stat other {};
  if (net_namespace_of("/proc/1/ns/net", other)) {
    return !same_namespace(self, other);
  }
  if (DIR* named = ::opendir("/run/netns")) {
    bool found = false;
    while (const dirent* e = ::readdir(named)) {
      if (e->d_name[0] != '.' && net_namespace_of(std::string("/run/netns/") + e->d_name, other) &&
          same_namespace(self, other)) {
        found = true;
        break;
      }
    }
    ::closedir(named);
    if (found) {
      return true;
    }
  }
  for (pid_t pid = ::getppid(); pid > 1; pid = parent_of(pid)) {
    if (!net_namespace_of("/proc/" + std::to_string(pid) + "/ns/net", other)) {
      break;
    }
    if (!same_namespace(self, other)) {
      return true;
    }
  }
  return false;
}

}  // namespace plat
