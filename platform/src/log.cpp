/*
 * Sends each line to syslog, to standard output if that is switched on, and to an optional
 * replaceable sink.
 */
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plat {
namespace {

std::atomic<bool> to_stdout{false};
std::mutex sink_mutex;
LogSink* sink = nullptr;

}  // namespace

void set_log_stdout(bool on) { to_stdout.store(on); }
bool log_stdout() { return to_stdout.load(); }

void set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  delete sink;
  sink = s ? new LogSink(std::move(s)) : nullptr;
}

void log_text(int priority, std::string_view text) {
  syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
  if (to_stdout.load()) {
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }
  // Held during the sink call so that set_log_sink cannot delete the sink while it runs. A sink
  // must therefore not log or replace itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(sink_mutex);
  if (sink != nullptr) {
    (*sink)(priority, text);
  }
}

void log_msg(int priority, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  // vsnprintf returns the untruncated length: 2000 characters give len 1023, the part that fits
  // before the terminator.
  std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
  log_text(priority, std::string_view(buf, len));
}

}  // namespace plat
