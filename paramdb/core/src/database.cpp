/*
 * Ties the parameter stores, the daemon state and the worker threads to a Database object. The
 * constructor allocates the stores and fills them with defaults, and reads and writes then find a
 * row's bytes through store(). A ScopedStoreView can redirect that lookup to other bytes for the
 * calling thread alone. WorkerThreads counts the threads it starts, so that wait_idle can wait for
 * the last one to end.
 */
#include "paramdb/database.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>

#include "paramdb/detail/internal.h"
#include "platform/thread.h"

namespace paramdb {
namespace {

// The calling thread's view of one store (ScopedStoreView).
struct StoreViewSlot {
  const Database* db = nullptr;
  std::int32_t offset = -1;
  std::uint8_t* bytes = nullptr;
};
thread_local StoreViewSlot t_store_view;

}  // namespace

void CrcText::set(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(text.size(), kConfigCrcLen);
  std::fill(text_.begin(), text_.end(), '\0');
  std::copy_n(text.begin(), n, text_.begin());
}

std::string CrcText::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(text_.data());
}

void DaemonState::arm_config_save(std::uint8_t seconds) {
  config_save_countdown.store(seconds);
  config_save_pending.store(true);
}

void DaemonState::cancel_config_save() {
  config_save_pending.store(false);
  config_save_countdown.store(0);
}

struct WorkerThreads::Count {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  Starter starter;

  void done() {
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    idle.notify_all();
  }
};

WorkerThreads::WorkerThreads() : count_(std::make_shared<Count>()) {}

bool WorkerThreads::start(const std::string& name, std::function<void()> fn) {
  Starter starter;
  {
    std::lock_guard<std::mutex> lock(count_->mutex);
    // Counted before the thread exists, so wait_idle cannot see zero between a successful start
    // and the end of the body.
    ++count_->running;
    starter = count_->starter;
  }
  // The body keeps its own share of the count, so a thread may finish after the WorkerThreads
  // object is gone.
  auto body = [count = count_, fn = std::move(fn)] {
    fn();
    count->done();
  };
  // Runs without the mutex held, because a starter that calls the body at once would reach done(),
  // which locks it.
  const bool started = starter ? starter(name, body) : plat::start_thread(name, 0, body, true);
  if (!started) {
    // No body will run to count this start down, so it is taken back here.
    count_->done();
  }
  return started;
}

void WorkerThreads::set_starter(Starter starter) {
  std::lock_guard<std::mutex> lock(count_->mutex);
  count_->starter = std::move(starter);
}

bool WorkerThreads::wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(count_->mutex);
  return count_->idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return count_->running == 0; });
}

Database::Database(DatabaseEnv env) : env_(std::move(env)), stores_(detail::new_param_stores()) {
  fill_param_stores(*this);
}

Database::~Database() = default;

ScopedStoreView::ScopedStoreView(const Database& db, StoreSlot slot, std::uint8_t* bytes) {
  t_store_view = {&db, slot.offset, bytes};
}

// Empties the slot instead of restoring an earlier view, so views on one thread must not nest.
ScopedStoreView::~ScopedStoreView() { t_store_view = {}; }

void* Database::store(const ParamDescriptor& row) {
  if (row.store == nullptr) {
    return nullptr;
  }
  // The slot is thread-local, so other threads keep getting the real store, as do rows at other
  // offsets on this one.
  if (t_store_view.db == this && t_store_view.offset == row.store.offset) {
    return t_store_view.bytes;
  }
  return reinterpret_cast<std::uint8_t*>(stores_.get()) + row.store.offset;
}

const void* Database::store(const ParamDescriptor& row) const { return const_cast<Database*>(this)->store(row); }

std::uint32_t Database::eth0_addr() const {
  return env_.eth0_addr ? env_.eth0_addr() : detail::kernel_iface_addr("eth0");
}

void debug_print(const Database& db, const char* fmt, ...) {
  if (!db.state.debug_mode.load()) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

std::uint8_t effective_card(Database& db) {
  const std::uint8_t* redundancy = param_element_as<std::uint8_t>(db, 1049);
  if (redundancy != nullptr && *redundancy != 0) {
    return 0;
  }
  return db.state.own_slot.load();
}

}  // namespace paramdb
