/*
 * Runs the debug console: a thread receives datagrams, collects them into a line and hands it to
 * an interpreter, which splits it into typed tokens and runs the named command. Answers go
 * straight out through the socket object, while trace text gathers in an output ring that the
 * thread flushes before each receive and on idle waits. The tokens point into the interpreter's
 * line buffer, so they hold only until the next line is processed. The client path is shared with
 * other threads and guarded by a mutex.
 */
#include "enginelink/console.h"

#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "enginelink/runtime.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace enginelink {
namespace {

// One table serves both Lookup and Help. A row without help text, such as "?", still works but is
// not listed; the row without a name is skipped by both.
struct CommandRow {
  const char* name;
  std::int32_t code;
  const char* help;  // nullptr: not listed
};

// clang-format off
constexpr CommandRow kCommands[] = {
    {"HELP", CDebugBase::kCmdHelp, "or (?) Print help information"},
    {"?", CDebugBase::kCmdHelp, nullptr},
    {"TRACE", CDebugBase::kCmdTrace, "Print debug log"},
    {"TESTPARSE", CDebugBase::kCmdTestParse, "Test this parser"},
    {"ALL", CDebugBase::kCmdAll, "Debug Thread"},
    {"ONE", CDebugBase::kCmdOne, "<threadIndex> : Debug One Thread"},
    {nullptr, CDebugBase::kCmdEnd, nullptr},
};
// clang-format on

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The digit's value (0-9, A-F, a-f), or -1.
int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads digits of base up to maxDigits; false for any other character or too many digits.
bool readNumber(const char* p, int base, int maxDigits, bool allowEmpty, std::int64_t& out) {
  std::int64_t v = 0;
  int digits = 0;
  for (; *p != '\0'; ++p) {
    const int d = digitValue(*p);
    // Leading zeros count towards the limit too. The limits chosen by parseToken keep the value
    // well inside 64 bits.
    if (d < 0 || ++digits > maxDigits) {
      return false;
    }
    v = v * base + d;
  }
  if (digits == 0 && !allowEmpty) {
    return false;
  }
  // Written on success only; a refused word leaves the caller's value as it was.
  out = v;
  return true;
}

// A word as a token: a quoted string, an integer, or neither.
void parseToken(char* word, DebugToken& t) {
  // Text is set before any check, so a word that fits no type can still be shown by TESTPARSE.
  t.text = word;
  t.type = DebugToken::kNone;
  t.value = 0;
  const std::size_t len = std::strlen(word);
  if (len > static_cast<std::size_t>(CDebugBase::kLineMax)) {
    return;
  }
  if (word[0] == '"') {
    // A closing quote must end the word, with something between.
    std::size_t i = 1;
    while (i < len && word[i] != '"') {
      // A backslash takes the next character with it, so an escaped quote does not close the
      // string. In "a\"b" the scan goes 1, 2, 4, 5 and stops at the last quote. A trailing
      // backslash can carry i past len, which the test below refuses.
      i += word[i] == '\\' ? 2 : 1;
    }
    // Refuses "" because i is still 1, and "a"b because the closing quote at 2 is not the last
    // character at 3.
    if (i < len && i == len - 1 && i > 1) {
      t.type = DebugToken::kString;
    }
    return;
  }
  std::int64_t v = 0;
  if ((word[0] == '0') && (word[1] == 'x' || word[1] == 'X')) {
    // Eight hex digits fill 32 bits, so 0xFFFFFFFF becomes -1. A bare "0x" has no digits and stays
    // untyped.
    if (readNumber(word + 2, 16, 8, false, v)) {
      t.type = DebugToken::kInteger;
      t.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    return;
  }
  if (word[0] == '0') {
    // A leading zero does not mean octal: 010 is ten. The digits after it may be absent, so that a
    // plain "0" is valid.
    if (readNumber(word + 1, 10, 9, true, v)) {
      t.type = DebugToken::kInteger;
      t.value = static_cast<std::int32_t>(v);
    }
    return;
  }
  if (word[0] == '-') {
    if (readNumber(word + 1, 10, 9, false, v)) {
      t.type = DebugToken::kInteger;
      t.value = static_cast<std::int32_t>(-v);
    }
    return;
  }
  if (readNumber(word, 10, 9, false, v)) {
    t.type = DebugToken::kInteger;
    t.value = static_cast<std::int32_t>(v);
  }
}

// The length is tested first, so fewer than four received characters never match. Longer words
// with this beginning match as well.
bool beginsWithQuit(const char* text, int n) { return n >= 4 && strncasecmp(text, "quit", 4) == 0; }

}  // namespace

// ---- the socket output -------------------------------------------------------------------------

int CLocalUdpComm::Printf(const char* format, ...) {
  // The terminator takes one byte, so a print carries at most 2043 characters and the rest is cut.
  char text[kPrintMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const int n = static_cast<int>(std::strlen(text));
  // Without a known sender there is nowhere to send, and the text is dropped with result 0.
  if (n == 0 || last_sender_[0] == '\0') {
    return 0;
  }
  return SendTo(text, n, last_sender_);
}

int CLocalUdpComm::WaitInput() {
  char discard[kInputMax];
  for (;;) {
    if (stop_ != nullptr && stop_->load()) {
      return -1;
    }
    pollfd p{socket_, POLLIN, 0};
    // With a stop flag the wait is cut into 200 ms slices, so that the flag is looked at again;
    // without one it blocks until input or an error.
    const int rc = ::poll(&p, 1, stop_ != nullptr ? 200 : -1);
    if (rc > 0) {
      return RecvFrom(discard, sizeof(discard), nullptr);
    }
    if (rc < 0 && errno != EINTR) {
      return -1;
    }
  }
}

int CLocalUdpComm::BindWithMode(unsigned mode) {
  const int rc = Bind();
  // The socket file exists only once Bind has succeeded, so its mode can be set no earlier.
  if (rc == kBound) {
    ::chmod(own_addr_.sun_path, static_cast<mode_t>(mode));
  }
  return rc;
}

// ---- the interpreter ---------------------------------------------------------------------------

CDebugBase::CDebugBase(CMemLoop* log, const ThreadRegistry* threads) : log_(log), threads_(threads) {}

int CDebugBase::Lookup(const char* word) const {
  for (const CommandRow& row : kCommands) {
    if (row.name != nullptr && strcasecmp(row.name, word) == 0) {
      return row.code;
    }
  }
  return 0;
}

int CDebugBase::Parse() {
  // Clears the previous command's arguments, whose text pointers refer to a line that has been
  // overwritten.
  for (DebugToken& t : tokens_) {
    t = DebugToken{};
  }
  char* words[kMaxTokens];
  int count = 0;
  char* p = line_;
  // Stops after 20 words, the command and up to 19 arguments; whatever follows is ignored.
  while (count < kMaxTokens) {
    while (*p != '\0' && isSeparator(*p)) {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    words[count++] = p;
    while (*p != '\0' && !isSeparator(*p)) {
      if (*p == '\\' && p[1] != '\0') {
        ++p;  // the next character belongs to the word, whatever it is
      }
      ++p;
    }
    if (*p != '\0') {
      *p++ = '\0';
    }
  }
  if (count == 0) {
    out_->Printf("\n%s", prompt_);
    return 0;
  }
  command_ = Lookup(words[0]);
  if (command_ < 1) {
    out_->Printf("\nInvalid Command: %s\n", words[0]);
    return -1;
  }
  for (int i = 1; i < count; ++i) {
    // Arguments are numbered without the command: in "ONE 3" the 3 is token 0.
    parseToken(words[i], tokens_[i - 1]);
  }
  tokenCount_ = count - 1;
  return command_;
}

int CDebugBase::GetInt(int token, std::int32_t& value) const {
  if (token < 0 || token >= kMaxTokens || tokens_[token].type != DebugToken::kInteger) {
    return -1;
  }
  // Reached only for an integer token; on failure the caller's value is untouched, which ALL
  // relies on for its default of 0.
  value = tokens_[token].value;
  return 1;
}

int CDebugBase::GetString(int token, char* buffer) const {
  if (token < 0 || token >= kMaxTokens || tokens_[token].type != DebugToken::kString || buffer == nullptr) {
    return -1;
  }
  const char* s = tokens_[token].text + 1;
  const std::size_t len = std::strlen(s);
  int n = 0;
  // Drops each escaping backslash and keeps the character after it, so "a\"b" gives a"b and length
  // 3. The result is never longer than the token's text.
  for (std::size_t i = 0; i + 1 < len; ++i) {  // the closing quote is the last character
    if (s[i] == '\\' && i + 2 < len) {
      ++i;
    }
    buffer[n++] = s[i];
  }
  buffer[n] = '\0';
  return n;
}

void CDebugBase::Help() {
  out_->Printf("Command Defined in CDebugBase:\n");
  for (const CommandRow& row : kCommands) {
    if (row.name != nullptr && row.help != nullptr) {
      out_->Printf("%s:\t%s\r\n", row.name, row.help);
    }
  }
}

// Expects a successful Parse() before it, which leaves the code and the tokens. Returns 1 for a
// known code, even when its arguments were unusable, and -1 for others.
int CDebugBase::Execute() {
  out_->Printf("\r\n");
  switch (command_) {
    case kCmdTestParse: {
      out_->Printf("Total parameter: %d\n", tokenCount_);
      // Sized for the longest possible line plus the terminator, as GetString requires.
      char text[kLineMax + 1];
      for (int i = 0; i < tokenCount_; ++i) {
        const DebugToken& t = tokens_[i];
        if (t.type == DebugToken::kInteger) {
          out_->Printf("Token[%d]: [%ld] Integer\n", i, static_cast<long>(t.value));
        } else if (t.type == DebugToken::kString) {
          const int n = GetString(i, text);
          out_->Printf("Token[%d]: [%d][%s] String\n", i, n, text);
        } else {
          out_->Printf("Token[%d]: [%s] Unknown type\n", i, t.text != nullptr ? t.text : "");
        }
      }
      return 1;
    }
    case kCmdHelp:
      Help();
      return 1;
    case kCmdTrace:
      out_->Printf("Debug Log:\n");
      DumpLog();
      return 1;
    case kCmdAll: {
      std::int32_t argument = 0;
      // The result is ignored on purpose: a missing or non-integer argument leaves 0.
      GetInt(0, argument);
      if (threads_ != nullptr) {
        threads_->DebugAllThreads(argument, *out_);
      }
      return 1;
    }
    case kCmdOne: {
      std::int32_t index = 0;
      if (GetInt(0, index) == 1 && threads_ != nullptr) {
        // The index is passed on as token 0, so the thread's own arguments begin at token 1.
        threads_->DebugThread(index, tokens_, tokenCount_, *out_);
      } else {
        out_->Printf("No valid valid task\n");
      }
      return 1;
    }
    default:
      return -1;
  }
}

// Shows the log without emptying it. Text is read in chunks and cut into lines; the unfinished end
// of a chunk is moved to the front and completed by the next read.
void CDebugBase::DumpLog() {
  if (log_ == nullptr) {
    return;
  }
  // Reads that do not consume go on from the peek position, so it is put back for every dump.
  log_->SetPeek(0);
  out_->Printf("Total len: %d\n", log_->Used());
  char chunk[kTraceChunk + 1];
  int carried = 0;
  int printed = 0;
  for (;;) {
    // There is always room for at least one byte: carried is either 0 or what remains after a
    // printed line. With 40 bytes carried, up to 216 are read.
    const int n = log_->Read(chunk + carried, kTraceChunk - carried, false);
    if (n <= 0) {
      break;
    }
    const int total = carried + n;
    chunk[total] = '\0';
    char* start = chunk;
    char* lf = nullptr;
    bool anyLine = false;
    while ((lf = static_cast<char*>(std::memchr(start, '\n', static_cast<std::size_t>(chunk + total - start)))) !=
           nullptr) {
      *lf = '\0';
      out_->Printf("%s\n", start);
      anyLine = true;
      start = lf + 1;
      // Counts lines across chunks, so the pause comes after every tenth line of the whole dump.
      // The datagram that ends the pause is thrown away and does not run as a command.
      if (++printed % kPageLines == 0) {
        out_->Printf("Press RETURN key to continue");
        out_->WaitInput();
        out_->Printf("Continue next block             \n");
      }
    }
    // A chunk without a line end is printed as it is. Carrying a full one would leave no room for
    // the next read and end the dump early.
    if (!anyLine) {
      out_->Printf("%s", chunk);
      carried = 0;
      continue;
    }
    carried = static_cast<int>(chunk + total - start);
    // The two ranges may overlap, hence memmove. From "ab\ncd" the line "ab" is printed and the
    // two bytes "cd" move to the front.
    std::memmove(chunk, start, static_cast<std::size_t>(carried));
  }
  // The log may end in the middle of a line; that rest is still shown.
  if (carried > 0) {
    chunk[carried] = '\0';
    out_->Printf("%s\n", chunk);
  }
}

void CDebugBase::ProcessLine(const char* text, CDebugComm& out) {
  // Must come first, since parsing and every command print through this pointer.
  out_ = &out;
  // Works on a copy because Parse() writes into the line. The precision also stops reading after
  // 256 characters, and null counts as an empty line.
  std::snprintf(line_, sizeof(line_), "%.*s", kLineMax, text != nullptr ? text : "");
  if (Parse() > 0) {
    Execute();
  }
  out_->Printf("\n%s", prompt_);
}

// ---- the console thread ------------------------------------------------------------------------

CDebugThread::CDebugThread(Runtime& runtime, std::unique_ptr<CDebugBase> interpreter)
    : CBaseThread(runtime, "DBGTHREAD", 1), comm_(plat::card_path(kDebugServerPath).c_str()) {
  clientLock_.Init(CMutexThread::kErrorChecking);
  // A log that is already registered is shared; otherwise this thread makes one, owns it and
  // registers it for all traces.
  CMemLoop* log = runtime.trace.DebugLog();
  if (log == nullptr) {
    ownLog_ = std::make_unique<CMemLoop>(kDebugLogBytes);
    log = ownLog_.get();
    runtime.trace.SetDebugLog(log);
  }
  interpreter_ = interpreter ? std::move(interpreter) : std::make_unique<CDebugBase>(log, &runtime.threads);
  if (runtime.trace.ConsoleRing() == nullptr) {
    runtime.trace.SetConsoleRing(&output_);
  }
  // Lets a TRACE pause end when the runtime stops, even if no client answers.
  comm_.SetStopFlag(&runtime.stopping);
  SetBarrierPassed(0);
  SetCreated();
}

CDebugThread::~CDebugThread() {
  Trace& trace = GetRuntime().trace;
  // Only this object's own registrations are withdrawn, before the ring and log are destroyed;
  // those of others stay.
  if (trace.ConsoleRing() == &output_) {
    trace.SetConsoleRing(nullptr);
  }
  if (ownLog_ && trace.DebugLog() == ownLog_.get()) {
    trace.SetDebugLog(nullptr);
  }
}

std::string CDebugThread::Client() const {
  MutexHold hold(clientLock_);
  return client_;
}

void CDebugThread::Flush() {
  if (output_.Used() == 0) {
    return;
  }
  if (Client().empty()) {
    output_.Reset();  // no session: trace text is not kept for a later one
    return;
  }
  char part[CDebugBase::kTraceChunk + 1];
  int n = 0;
  while ((n = output_.Read(part, CDebugBase::kTraceChunk, true)) > 0) {
    part[n] = '\0';
    // Passed as an argument and not as the format, since trace text may contain percent signs.
    comm_.Printf("%s", part);
  }
}

void CDebugThread::IdleStep() {
  idleClock_ += kInputStepMs / 1000;
  // Each step adds 2, so 3598 does not pass and 3600 does: a stamp comes with every 1800th idle
  // step. Time spent serving input is not counted.
  if (idleClock_ > kTimestampSeconds - 1) {
    idleClock_ -= kTimestampSeconds;
    const std::time_t now = std::time(nullptr);
    char calendar[32] = {};
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(calendar, sizeof(calendar), "%a %b %e %H:%M:%S %Y", &local);  // asctime's 24 characters
    if (CMemLoop* log = GetRuntime().trace.DebugLog()) {
      log->Printf("TS: %s\n", calendar);
    }
  }
  Flush();
}

int CDebugThread::ThreadMain() {
  CBaseThread::ThreadMain();
  plat::log_msg(LOG_INFO, "DebugThread started task=%d", static_cast<int>(::syscall(SYS_gettid)));
  idleClock_ = 0;
  if (comm_.BindWithMode(0600) != CLocalUdp::kBound) {
    std::fprintf(stderr, "Binding Local UDP failed\n");
    return -1;
  }
  DebugPrint("DebugThread Started\n");
  // The socket is bound by now, so datagrams sent while this thread waits at the barrier queue
  // there until Serve() reads them.
  WaitForAllThreads();
  Serve();
  return 0;
}

void CDebugThread::Serve() {
  while (!GetRuntime().Stopping()) {
    pollfd p{comm_.Socket(), POLLIN, 0};
    const int rc = ::poll(&p, 1, plat::scaled_ms(kInputStepMs));
    // A failed or interrupted poll is treated like an empty wait.
    if (rc <= 0) {
      IdleStep();
      continue;
    }
    // Sends pending trace text to the present client before the next receive can bring in another
    // sender.
    Flush();
    // With 250 bytes collected, 6 more are accepted. At 0 the receive is skipped and the waiting
    // datagram stays in the socket for the next round.
    const int room = CDebugBase::kLineMax - collected_;
    if (room > 0) {
      char sender[CLocalUdp::kMaxPath + 1] = {};
      const int n = comm_.RecvFrom(lineBuffer_ + collected_, room, sender, plat::scaled_ms(kReceiveWaitMs));
      if (n <= 0) {
        continue;
      }
      {
        // Held only for the copy, so Client() is never blocked while a command runs.
        MutexHold hold(clientLock_);
        std::snprintf(client_, sizeof(client_), "%s", sender);
      }
      collected_ += n;
      lineBuffer_[collected_] = '\0';
      // A line without its end waits for the next datagram, also when it fills the buffer: the
      // full line then runs as that datagram arrives.
      if (std::memchr(lineBuffer_, '\r', static_cast<std::size_t>(collected_)) == nullptr &&
          std::memchr(lineBuffer_, '\n', static_cast<std::size_t>(collected_)) == nullptr) {
        continue;
      }
    }
    // Clearing the path makes Flush() drop trace text until another datagram names a client. The
    // line itself still goes to the interpreter.
    if (beginsWithQuit(lineBuffer_, collected_)) {
      MutexHold hold(clientLock_);
      client_[0] = '\0';
    }
    interpreter_->ProcessLine(lineBuffer_, comm_);
    CountMessage();
    // Without this the next datagram would be appended to the line that has just run.
    collected_ = 0;
    lineBuffer_[0] = '\0';
  }
}

}  // namespace enginelink
