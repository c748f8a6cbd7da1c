// Whole-file helpers of the DTI daemon and its tools, and the target type names.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dti/dtisrv_dump.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

constexpr std::size_t kReadSpare = 64;

}  // namespace

extern "C" {

void dtisrv_writefile(int overwrite, const char* path, const void* data, size_t size) {
  if (path == nullptr || (data == nullptr && size > 0)) {
    return;
  }
  const std::string file = plat::card_path(path);
  // Files live in shared folders such as /tmp: never write through a link planted there, and
  // "keep an existing file" is decided by the open itself.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite != 0 ? O_TRUNC : O_EXCL);
  plat::UniqueFd fd(::open(file.c_str(), flags, 0644));
  if (!fd) {
    if (overwrite == 0 && errno == EEXIST) {
      return;
    }
    plat::log_msg(LOG_DEBUG, "Error, cannot open file %s", path);
    return;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd.get(), p + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

size_t dtisrv_readfile(const char* path, void** buffer) {
  if (buffer == nullptr) {
    return 0;
  }
  *buffer = nullptr;
  if (path == nullptr) {
    return 0;
  }
  plat::UniqueFd fd(::open(plat::card_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Only a regular file has a size to read (a folder or a device does not).
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) > SIZE_MAX - kReadSpare || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return 0;
  }
  const auto n = static_cast<std::size_t>(end);
  auto* data = static_cast<std::uint8_t*>(std::malloc(n + kReadSpare));
  if (data == nullptr) {
    plat::log_msg(LOG_DEBUG, "Unable to alloc memory");
    return 0;
  }
  // A file that shrank meanwhile gives what it still holds.
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), data + got, n - got);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  *buffer = data;
  return got;
}

const char* dtisrv_get_targettype_str(int target) {
  switch (target) {
    case DTISRV_TARGET_IMC:
      return "imc";
    case DTISRV_TARGET_IOC:
      return "ioc";
    case DTISRV_TARGET_EXP:
      return "exp";
    default:
      return "unknown";
  }
}

}  // extern "C"
