// Large-file interfaces also on the card's 32-bit system: directory offsets and inode numbers of
// 64 bits must not make readdir or stat fail.

#include "archive_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb::archive_files {

namespace {

// A trailing slash would make lstat() and O_NOFOLLOW see the target of a link instead of the link
// itself. "/tmp/x//" becomes "/tmp/x"; the size test keeps a bare "/" whole.
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". A path ending in a slash would come back as
// its own parent, so prepare_work_dir() strips it first.
std::string parent_of(const std::string& p) {
  std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string& p) {
  std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// write() may take fewer bytes than asked, so the loop moves on by what was accepted. After a
// failure part of the data may already be written, and errno still holds the cause.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies everything readable from in to out; false on a read or write error.
bool pump(int in, int out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!write_all(out, buf, static_cast<std::size_t>(n))) {
      return false;
    }
  }
}

// Opens a regular file for reading. A FIFO or device planted in place of the file must not
// block or feed the reader, so the open does not wait and the kind is checked before use.
plat::UniqueFd open_regular(const std::string& path, bool nofollow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0);
  plat::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // fstat() may have succeeded, so errno is given a value here for install_file() to report.
    errno = EINVAL;
    return plat::UniqueFd();
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) {
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

plat::UniqueFd create_new(const std::string& path, mode_t mode) {
  // unlink() removes a link, not its target, and a path that is already free is fine. If something
  // takes the name again before the open, O_EXCL makes that open fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return plat::UniqueFd();
  }
  return plat::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

bool prepare_work_dir(const std::string& dir_in) {
  const std::string dir = without_trailing_slash(dir_in);
  plat::make_dirs(parent_of(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // EEXIST means that someone else created the path since the first lstat(); the second lstat()
    // then lets the checks below judge whatever stands there.
    if (errno != ENOENT || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || ::lstat(dir.c_str(), &st) != 0) {
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file where the work directory belongs: never write through it.
    plat::log_msg(plat::kLogLocal4Debug, "work directory %s is not a directory, replaced", dir.c_str());
    if (::unlink(dir.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0 || ::lstat(dir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  if (st.st_uid != ::geteuid()) {
    plat::log_msg(plat::kLogLocal4Debug, "work directory %s belongs to another user, not used", dir.c_str());
    return false;
  }
  // Takes write permission from group and others and grants nothing new: 0777 becomes 0755, 0770
  // becomes 0750.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), st.st_mode & 0755) != 0) {
    return false;
  }
  return true;
}

void empty_dir(const std::string& dir_in) {
  const std::string dir = without_trailing_slash(dir_in);
  plat::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) {
    return;
  }
  // closedir() closes the descriptor given to fdopendir(), so the walk gets a duplicate and dfd
  // stays usable for fstatat() and unlinkat().
  int walk_fd = ::dup(dfd.get());
  if (walk_fd < 0) {
    return;
  }
  DIR* d = ::fdopendir(walk_fd);
  if (d == nullptr) {
    ::close(walk_fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    struct stat st {};
    // Judges the entry itself: a link to a directory counts as a link and is removed, its target
    // stays.
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      ::unlinkat(dfd.get(), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// access() follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

long long regular_file_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode, bool nofollow_src) {
  // The old destination goes before the source is opened: from and to must differ, and a missing
  // source still costs the destination.
  plat::UniqueFd out = create_new(to, mode);
  if (!out) {
    return false;
  }
  plat::UniqueFd in = open_regular(from, nofollow_src);
  bool ok = in && pump(in.get(), out.get());
  // Closed by hand because close() can report a late write error, which would otherwise leave a
  // short copy passing for a good one.
  if (::close(out.release()) != 0) {
    ok = false;
  }
  if (!ok) {
    ::unlink(to.c_str());
  }
  return ok;
}

bool install_file(const std::string& from, const std::string& to, mode_t mode, int& err, bool& chmod_failed) {
  err = 0;
  chmod_failed = false;
  const std::string dir = parent_of(to);
  // Same folder as the target, since rename() replaces atomically only within one file system:
  // "/a/b.bz2" is written as "/a/.b.bz2.tmp".
  const std::string tmp = dir + "/." + base_of(to) + ".tmp";
  plat::UniqueFd in = open_regular(from, true);
  if (!in) {
    err = errno;
    return false;
  }
  plat::UniqueFd out = create_new(tmp, mode);
  if (!out) {
    err = errno;
    return false;
  }
  bool ok = pump(in.get(), out.get());
  // The umask may have cut the mode given at creation, so it is set again.
  if (ok && ::fchmod(out.get(), mode) != 0) {
    chmod_failed = true;
  }
  // Flushed before the rename, so that after a power loss the final name cannot stand for data
  // that never reached the disk.
  ok = ok && ::fsync(out.get()) == 0;
  if (!ok) {
    err = errno;
  }
  if (::close(out.release()) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  sync_dir(dir);
  return true;
}

bool read_first_word(const std::string& path, std::string& word) {
  word.clear();
  plat::UniqueFd fd = open_regular(path, true);
  if (!fd) {
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // An empty file or a read error still returns true, with word empty. Only one read of up to
    // 4096 bytes is examined.
    return true;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  ssize_t i = 0;
  while (i < n && blank(buf[i])) {
    ++i;
  }
  while (i < n && !blank(buf[i]) && buf[i] != '\0') {
    word.push_back(buf[i++]);
  }
  return true;
}

void append_line(const std::string& path, const std::string& line) {
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return;
  }
  // Text and newline go out in one buffer, so an append is normally a single write and lines of
  // several writers do not mix.
  std::string text = line + "\n";
  write_all(fd.get(), text.data(), text.size());
}

void sync_dir(const std::string& dir) {
  plat::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    ::fsync(fd.get());
  }
}

}  // namespace paramdb::archive_files
