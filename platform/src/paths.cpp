#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
std::uint32_t root_hash(const std::string& root) {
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

std::string root_tag() {
  const std::string& root = card_root();
  if (root.empty()) {
    return "";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", root_hash(root));
  return buf;
}

std::string ipc_name(std::string_view name) {
  std::string tag = root_tag();
  if (tag.empty()) {
    return std::string(name);
  }
  return std::string(name) + "_" + tag;
}

key_t ipc_key(key_t key) {
  const std::string& root = card_root();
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

}  // namespace plat
