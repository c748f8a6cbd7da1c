/*
 * Keeps raised alarms and a log of the calls made on them in text files that several processes can
 * share. An operation takes a file lock, parses the file it needs, acts and writes changes back;
 * nothing is cached in memory between calls. Sending updates the active list and appends to the
 * log, while queries and summaries are computed from the active list. A third file holds injected
 * results, which can replace the normal outcome of these three calls. The load and store helpers
 * take no lock themselves and rely on the caller's.
 */
#include "platform/alarm_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fd.h"
#include "platform/paths.h"

namespace plat::alarm {
namespace {

constexpr std::uint32_t kSummaryIds = kSummaryBytes * 8;

// An flock on the lock file for the length of one operation. Each operation opens the file
// afresh, so two threads of one process exclude each other as two processes do.
class StoreLock {
 public:
  // The lock belongs to this open file, so taking a second one in the same thread while an
  // exclusive one is held would block for ever. O_CLOEXEC keeps a program started meanwhile from
  // inheriting the descriptor and prolonging the lock.
  explicit StoreLock(int op) {
    make_dirs(card_path("/tmp"));
    fd_.reset(::open(card_path(kLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_) {
      int rc;
      // A signal can interrupt the wait for the lock; only other errors end it with ok() false.
      while ((rc = ::flock(fd_.get(), op)) != 0 && errno == EINTR) {
      }
      locked_ = rc == 0;
    }
  }
  bool ok() const { return locked_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool locked_ = false;
};

// A file that cannot be opened reads as empty text, so a store that has not been written yet has
// no alarms, events or injections.
std::string read_file(const char* card_file) {
  UniqueFd fd(::open(card_path(card_file).c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) {
    return text;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // One write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Replace a file as a whole, so that readers without the lock (a person's cat) see either the
// old or the new content.
bool replace_file(const char* card_file, const std::string& text) {
  std::string path = card_path(card_file);
  // The temporary file sits in the same directory because rename() replaces a file in one step
  // only within one file system. Its name is fixed, so two writers must not run at once; the
  // callers' exclusive lock sees to that.
  std::string tmp = path + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !write_all(fd.get(), text)) {
    ::unlink(tmp.c_str());
    return false;
  }
  fd.reset();
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool append_line(const std::string& line) {
  UniqueFd fd(::open(card_path(kLogPath).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  return fd && write_all(fd.get(), line);
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) {
    words.push_back(w);
  }
  return words;
}

// Accepts a whole decimal word that fits the target type. Converting back exposes a lost value:
// for a 32-bit unsigned target, 4294967296 becomes 0 and -1 becomes 4294967295, neither equal to
// the number read, so both are refused.
template <typename T>
bool parse_number(const std::string& s, T& out) {
  if (s.empty()) {
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') {
    return false;
  }
  out = static_cast<T>(v);
  return static_cast<long long>(out) == v;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<Active> load_active() {
  std::vector<Active> list;
  for (const std::string& line : lines_of(read_file(kStatePath))) {
    std::vector<std::string> w = split_words(line);
    Active a;
    // A line that does not parse is skipped, and so disappears from the file at the next
    // store_active().
    if (w.size() == 3 && parse_number(w[0], a.id) && parse_number(w[1], a.instance) && parse_number(w[2], a.value)) {
      list.push_back(a);
    }
  }
  return list;
}

// Takes its own copy to sort, by id and then instance, so the file's order does not depend on the
// order in which alarms were raised.
bool store_active(std::vector<Active> list) {
  std::sort(list.begin(), list.end(),
            [](const Active& a, const Active& b) { return a.id != b.id ? a.id < b.id : a.instance < b.instance; });
  std::string text;
  for (const Active& a : list) {
    text += std::to_string(a.id) + " " + std::to_string(a.instance) + " " + std::to_string(a.value) + "\n";
  }
  return replace_file(kStatePath, text);
}

const char* call_name(Call c) {
  switch (c) {
    case Call::kSend:
      return "send";
    case Call::kQuery:
      return "query";
    case Call::kSummary:
      return "summary";
  }
  return "?";
}

// One line of the control file: the call's word, the result to return and the uses left, with -1
// for no limit.
struct Injection {
  std::string call;
  int result = 0;
  int times = -1;
};

std::vector<Injection> load_injections() {
  std::vector<Injection> list;
  for (const std::string& line : lines_of(read_file(kControlPath))) {
    std::vector<std::string> w = split_words(line);
    Injection i;
    // The third word is optional; without it times keeps its -1 and the injection does not run
    // out.
    if (w.size() >= 2 && parse_number(w[1], i.result) && (w.size() < 3 || parse_number(w[2], i.times))) {
      i.call = w[0];
      list.push_back(i);
    }
  }
  return list;
}

bool store_injections(const std::vector<Injection>& list) {
  std::string text;
  for (const Injection& i : list) {
    text += i.call + " " + std::to_string(i.result) + " " + std::to_string(i.times) + "\n";
  }
  return replace_file(kControlPath, text);
}

// The injected result of this call, if any; a limited injection is used up here. Holds the
// caller's exclusive lock.
std::optional<int> take_injection(Call call) {
  std::vector<Injection> list = load_injections();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->call != call_name(call) || it->times == 0) {
      continue;
    }
    int result = it->result;
    // The count drops in the first condition, so the second branch sees the reduced value. An
    // unlimited injection matches neither branch and leaves the file alone.
    if (it->times > 0 && --it->times == 0) {
      list.erase(it);
      store_injections(list);
    } else if (it->times > 0) {
      store_injections(list);
    }
    return result;
  }
  return std::nullopt;
}

// Empty data becomes "-" so that the log line still has its eight words, which events() requires;
// parse_hex() turns it back into no bytes.
std::string hex_of(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return "-";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

bool parse_hex(const std::string& s, std::vector<std::uint8_t>& out) {
  out.clear();
  if (s == "-") {
    return true;
  }
  if (s.size() % 2 != 0) {
    return false;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]);
    int lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

int send(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value,
         std::span<const std::uint8_t> data, bool with_data) {
  StoreLock lock(LOCK_EX);
  if (!lock.ok()) {
    return -1;
  }
  int result = 0;
  // A state other than 0 or 1 is refused before injections are looked at, so it does not use up a
  // limited one. The call is still logged, with result -1.
  if (state > 1) {
    result = -1;
  } else if (std::optional<int> injected = take_injection(Call::kSend)) {
    result = *injected;
  }
  // A refused or injected failure leaves the active list as it was. Otherwise state 1 adds the
  // alarm or updates its value, and state 0 removes it; clearing an alarm that is not raised also
  // succeeds.
  if (result == 0) {
    std::vector<Active> list = load_active();
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Active& a) { return a.id == id && a.instance == instance; });
    if (state == 1) {
      if (it != list.end()) {
        it->value = value;
      } else {
        list.push_back(Active{id, instance, value});
      }
    } else if (it != list.end()) {
      list.erase(it);
    }
    if (!store_active(std::move(list))) {
      result = -1;
    }
  }
  // Raising alarm 10, instance 0, with value 7 and no data from process 1234 gives "event 10 0 1 7
  // 0 1234 -". events() parses the words in this order, so both must change together.
  std::string line = std::string(with_data ? "data " : "event ") + std::to_string(id) + " " + std::to_string(instance) +
                     " " + std::to_string(state) + " " + std::to_string(value) + " " + std::to_string(result) + " " +
                     std::to_string(::getpid()) + " " + hex_of(with_data ? data : std::span<const std::uint8_t>{}) +
                     "\n";
  if (!append_line(line)) {
    return -1;
  }
  return result;
}

int query(std::uint32_t id, std::uint32_t instance, std::uint8_t& raised, std::uint32_t& value) {
  // Exclusive even for a read, because take_injection() may rewrite the control file.
  StoreLock lock(LOCK_EX);
  if (!lock.ok()) {
    return -1;
  }
  if (std::optional<int> injected = take_injection(Call::kQuery)) {
    // An injected failure returns with raised and value untouched; an injected 0 goes on to the
    // real answer.
    if (*injected != 0) {
      return *injected;
    }
  }
  raised = 0;
  value = 0;
  for (const Active& a : load_active()) {
    if (a.id == id && a.instance == instance) {
      raised = 1;
      value = a.value;
    }
  }
  return 0;
}

int summary(std::span<std::uint8_t, kSummaryBytes> out) {
  StoreLock lock(LOCK_EX);
  if (!lock.ok()) {
    return -1;
  }
  if (std::optional<int> injected = take_injection(Call::kSummary)) {
    if (*injected != 0) {
      return *injected;
    }
  }
  std::fill(out.begin(), out.end(), 0);
  for (const Active& a : load_active()) {
    if (a.id < kSummaryIds) {
      // Id 10 sets bit 2 of byte 1 (10 / 8 = 1, 10 % 8 = 2). Instances of one id share its bit,
      // and ids beyond the bitmap are left out.
      out[a.id / 8] = static_cast<std::uint8_t>(out[a.id / 8] | (1u << (a.id % 8)));
    }
  }
  return 0;
}

std::vector<Event> events() {
  StoreLock lock(LOCK_SH);
  std::vector<Event> list;
  for (const std::string& line : lines_of(read_file(kLogPath))) {
    std::vector<std::string> w = split_words(line);
    Event e;
    if (w.size() == 8 && (w[0] == "event" || w[0] == "data") && parse_number(w[1], e.id) &&
        parse_number(w[2], e.instance) && parse_number(w[3], e.state) && parse_number(w[4], e.value) &&
        parse_number(w[5], e.result) && parse_number(w[6], e.pid) && parse_hex(w[7], e.data)) {
      e.with_data = w[0] == "data";
      list.push_back(std::move(e));
    }
  }
  return list;
}

std::vector<Active> active() {
  StoreLock lock(LOCK_SH);
  return load_active();
}

// active() takes the lock itself, so this must not be called with an exclusive StoreLock held.
bool is_raised(std::uint32_t id, std::uint32_t instance) {
  for (const Active& a : active()) {
    if (a.id == id && a.instance == instance) {
      return true;
    }
  }
  return false;
}

// Replaces whatever was injected for this call; a result or times of 0 only removes it. With
// result 5 and times 2, the next two such calls return 5, the first storing a count of 1 and the
// second erasing the entry, and the third behaves normally.
bool inject(Call call, int result, int times) {
  StoreLock lock(LOCK_EX);
  if (!lock.ok()) {
    return false;
  }
  std::vector<Injection> list = load_injections();
  std::erase_if(list, [&](const Injection& i) { return i.call == call_name(call); });
  if (result != 0 && times != 0) {
    list.push_back(Injection{call_name(call), result, times < 0 ? -1 : times});
  }
  return store_injections(list);
}

void reset() {
  StoreLock lock(LOCK_EX);
  // The lock file is not removed: a process opening a new one could then lock it while another
  // still holds the old.
  for (const char* f : {kLogPath, kStatePath, kControlPath}) {
    ::unlink(card_path(f).c_str());
  }
}

}  // namespace plat::alarm
