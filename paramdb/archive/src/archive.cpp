// The configuration archive: text form of the stores, loading, saving, the save countdown and the
// debug trail.
// Large-file interfaces also on the card's 32-bit system: directory offsets and inode numbers of
// 64 bits must not make readdir or stat fail.
#include "paramdb/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive_files.h"
#include "archive_internal.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

namespace files = archive_files;

using detail::kLog;
using detail::kPortRedundancyId;
// Rows with one of these flags are ignored by restore_line. The set differs from kNotSaved below:
// a stored read-only or reserved row is written to the text but not read back, while a line for a
// stored action-only row is applied when it turns up in a file, though no save writes one.
constexpr std::uint16_t kSkipOnLoad =
    ISTATE_FLAG_LIVE | ISTATE_FLAG_READ_ONLY | ISTATE_FLAG_NO_SAVE | ISTATE_FLAG_RESERVED;
constexpr std::uint16_t kNotSaved = ISTATE_FLAG_ACTION_ONLY | ISTATE_FLAG_LIVE | ISTATE_FLAG_NO_SAVE;
constexpr std::uint16_t kCardRedundancyId = 1049;
constexpr std::uint16_t kIntraCommId = 1017;
constexpr std::uint16_t kIoConfigId = 2004;
constexpr std::uint16_t kInputStateId = 2006;
constexpr std::uint16_t kOutputStateId = 2013;
constexpr std::uint16_t kLinkSpeedId = 1066;
// Counted within one ind1/ind2 pair, since write_row starts its counter afresh there. With 45
// values of ind3 the writer pauses after calls 20 and 40, 100 ms in all; a row with fewer than 20
// never pauses.
constexpr int kGetterPause = 20;  // getter calls between two pauses of the writer
constexpr int kGetterPauseMs = 50;
constexpr int kActionPauseMs = 20;  // after each action of a 1000-series row while loading

std::string host(std::string_view card_path) { return plat::card_path(card_path); }

// Formats in two passes: the first only measures, on a copy, because a va_list cannot be used
// again once vsnprintf has walked it. The buffer holds one more byte for the terminating zero,
// which the resize drops again. A formatting error and an empty result both give an empty string.
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) {
    return {};
  }
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

// A whole decimal number: an optional sign and digits, within 32 bits.
bool whole_number(std::string_view s, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  // With at most 10 digits the 64-bit sum below cannot overflow. Leading zeros count too, so an
  // 11-digit 00000000001 is refused.
  if (i == s.size() || s.size() - i > 10) {
    return false;
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  v = negative ? -v : v;
  // Tested after the sign is applied, so -2147483648 passes and 2147483648 does not. On each
  // refusal out keeps its former value.
  if (v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

enum class LineRead { kLine, kTooLong, kEnd };

// One line of at most max characters (the newline is not kept). A longer line is consumed whole
// and reported as too long, so that its tail never passes for a line of its own.
LineRead read_line(std::FILE* f, std::size_t max, std::string& out) {
  out.clear();
  bool any = false;
  bool too_long = false;
  int c = 0;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      break;
    }
    if (out.size() < max) {
      out.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  // The end is reported only when not a single character was read. An empty line is still a line,
  // and so is a last line without a newline.
  if (!any) {
    return LineRead::kEnd;
  }
  return too_long ? LineRead::kTooLong : LineRead::kLine;
}

// ---- writing ----

bool is_saved_row(const ParamDescriptor& row) { return row.store != nullptr && (row.flags & kNotSaved) == 0; }

// Decides only for rows without a getter: a type outside this list has no text form, and write_row
// then leaves the whole row out.
bool has_line_form(std::uint32_t type) {
  switch (type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
    case ISTATE_PARAM_STRING:
    case ISTATE_PARAM_IP_CONFIG:
    case ISTATE_PARAM_VLAN:
    case ISTATE_PARAM_DYNAMIC_VLAN:
    case ISTATE_PARAM_IP_CONFIG_V6:
    case ISTATE_PARAM_VLAN_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
      return true;
    default:
      return false;
  }
}

// VLAN id of a non-fixed record (0: a free row), or -1 for other types.
int nonfixed_vlan_id(const ParamDescriptor& row, const void* e) {
  if (row.type == ISTATE_PARAM_DYNAMIC_VLAN) {
    return static_cast<const DynVlanRecord*>(e)->vlan_id;
  }
  if (row.type == ISTATE_PARAM_DYNAMIC_VLAN_V6) {
    return static_cast<const DynVlanV6Record*>(e)->vlan_id;
  }
  return -1;
}

// A value is one token: anything after white space would not be read back, and a line break
// inside a getter's text must not start a line of its own.
std::string_view first_token(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && !is_blank(t[i])) {
    ++i;
  }
  return t.substr(0, i);
}

// An empty value gives a line of four words, which parse_line rejects, so on loading the element
// keeps what it had.
void add_line(std::string& out, std::uint16_t id, std::uint16_t i1, std::uint16_t i2, std::uint16_t i3,
              std::string_view value) {
  out += ParamArchive::line_text(id, i1, i2, i3, first_token(value));
}

// Takes each value from the first source that applies: the row's getter, the fixed value of card
// redundancy, or the store's element formatted as text. Elements that yield nothing are left out,
// so a file need not hold a line for each index.
void write_row(Database& db, const ParamDescriptor& row, std::string& out) {
  if (!is_saved_row(row)) {
    return;
  }
  ParamGetFn getter = param_getter(db, row);
  // Card redundancy is let through whatever its type, because its line is a constant and is never
  // formatted from the store.
  if (getter == nullptr && row.id != kCardRedundancyId && !has_line_form(row.type)) {
    return;
  }
  for (std::uint16_t i1 = 0; i1 < row.ind1_count; ++i1) {
    for (std::uint16_t i2 = 0; i2 < row.ind2_count; ++i2) {
      int getter_calls = 0;
      for (std::uint16_t i3 = 0; i3 < row.ind3_count; ++i3) {
        if (getter != nullptr) {
          // Zeroed and one byte longer than the getter's limit; together with the bounded strnlen
          // below, a text that fills the limit without a terminator is still read correctly.
          char text[kParamGetterOutSize + 1] = {};
          int r = getter(i1, i2, i3, text);
          if (++getter_calls % kGetterPause == 0) {
            plat::sleep_ms(kGetterPauseMs);
          }
          if (r == 0) {
            std::string_view value(text, strnlen(text, kParamGetterOutSize));
            add_line(out, row.id, i1, i2, i3, value);
            // Limited to 32-bit unsigned rows because exactly four bytes are copied into the
            // element. A text that does not start with a number is stored as 0.
            if ((row.flags & ISTATE_FLAG_SAVE_REFRESH) != 0 && row.type == ISTATE_PARAM_UINT32) {
              // The saved live value is kept in the store too.
              std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
              if (void* e = param_element(db, row, i1, i2, i3)) {
                std::memcpy(e, &v, sizeof v);
              }
            }
          } else if (r != -2 && r != -3) {
            // Results -2 and -3 leave the element out silently; any other nonzero result leaves it
            // out with this message. Neither stops the rest of the row.
            plat::log_msg(kLog, "pRead failed for id %d", row.id);
          }
          // A row with a getter never falls back to its stored value, even when the getter fails.
          continue;
        }
        if (row.id == kCardRedundancyId) {
          // Card redundancy is always saved on.
          add_line(out, row.id, i1, i2, i3, "1");
          continue;
        }
        const void* e = param_element(db, row, i1, i2, i3);
        if (e == nullptr) {
          continue;
        }
        int vlan = nonfixed_vlan_id(row, e);
        if (vlan == 0) {
          continue;  // a free non-fixed row
        }
        // A non-fixed record is placed by its VLAN id when read back, not by its row.
        add_line(out, row.id, i1, i2, vlan > 0 ? 0 : i3, format_param_text(db, row, i1, i2, i3));
      }
    }
  }
}

// The order of the text is the order of restoring, because restore_line applies and acts on each
// line as it is read. Hence the header first, the card rows, port redundancy, and the engine rows
// last.
std::string config_text(Database& db) {
  std::string out = ParamArchive::header_text() + "\n";
  out.reserve(1 << 20);
  for (const ParamDescriptor& row : param_table_card()) {
    if (row.id != kPortRedundancyId) {
      write_row(db, row, out);
    }
  }
  // Port redundancy comes after every other card row, so that restoring it (with its action)
  // finds the rest of the card's configuration in place.
  if (const ParamDescriptor* row = find_param(kPortRedundancyId); row != nullptr && row->store != nullptr) {
    // Written from the store's byte directly and not through write_row, so the row's save flags
    // and getter play no part here. An element that cannot be found is written as 0.
    for (std::uint16_t i1 = 0; i1 < row->ind1_count; ++i1) {
      const auto* v = static_cast<const std::uint8_t*>(param_element(db, *row, i1, 0, 0));
      add_line(out, row->id, i1, 0, 0, std::to_string(v != nullptr ? *v : 0));
    }
  }
  for (const ParamDescriptor& row : param_table_engine()) {
    write_row(db, row, out);
  }
  return out;
}

// write may take fewer bytes than offered, so the loop goes on from where the last call stopped.
// An interrupted call is repeated; after any other error false is returned and the file may hold
// part of the text.
bool write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint8_t link_speed(Database& db, std::uint16_t port) {
  const auto* v = param_element_as<std::uint8_t>(db, kLinkSpeedId, 0, port, 0);
  return v != nullptr ? *v : 0;
}

// Trail of a save: the comparison with the previous save.
void trail_after_write(Database& db, const std::string& text_path) {
  if (is_database_trail_enabled() == 0 || is_config_diff_enabled() == 0) {
    return;
  }
  add_trail_entry("database_diff_count-%d", ++db.state.trail_save_count);
  // The comparison has to run before the copy below, which makes the present text the previous one
  // for the next save. The other way round, each comparison would find two equal files.
  plat::CommandSpec diff;
  diff.argv = {"diff", "-abws", host(kTrailPrevPath), text_path};
  diff.stdout_file = host(kTrailLogPath);
  diff.stdout_append = true;
  plat::run_command(diff);
  files::copy_file(text_path, host(kTrailPrevPath), 0644, true);
  add_trail_entry("link-speed-%d,%d", link_speed(db, 0), link_speed(db, 1));
}

// The tools are given the archive by its bare name, so they must run in the work directory to find
// it and to put their results there.
plat::CommandResult run_in_work_dir(std::vector<std::string> argv) {
  plat::CommandSpec cspec;
  cspec.argv = std::move(argv);
  cspec.cwd = host(kConfigWorkDir);
  return plat::run_command(cspec);
}

// ---- reading ----

// A non-fixed record whose VLAN id the port already holds replaces that record: adding it again
// would leave two rows of one VLAN (a pull from the peer keeps the IPv6 table it had).
template <class R>
bool replace_nonfixed(Database& db, const ParamDescriptor& row, std::uint16_t i1, std::uint16_t i2, const void* value) {
  const R& rec = *static_cast<const R*>(value);
  // A record with VLAN id 0 stands for a free row and would match the first free one below. It is
  // left to write_param_value instead.
  if (rec.vlan_id == 0) {
    return false;
  }
  // Searches all rows of the port, whatever ind3 the line carried. If VLAN 20 sits in row 3 and a
  // line for VLAN 20 arrives with ind3 0, row 3 is overwritten and row 0 stays as it is.
  for (std::uint16_t k = 0; k < row.ind3_count; ++k) {
    auto* e = static_cast<R*>(param_element(db, row, i1, i2, k));
    if (e != nullptr && e->vlan_id == rec.vlan_id) {
      *e = rec;
      return true;
    }
  }
  return false;
}

void store_loaded_value(Database& db, const ParamDescriptor& row, std::uint16_t i1, std::uint16_t i2, std::uint16_t i3,
                        const void* value) {
  // Locked for this one value only. The mutex is not recursive, so the loading functions must be
  // called without it.
  std::lock_guard<std::mutex> lock(db.state.db_mutex);
  if (row.type == ISTATE_PARAM_DYNAMIC_VLAN && replace_nonfixed<DynVlanRecord>(db, row, i1, i2, value)) {
    return;
  }
  if (row.type == ISTATE_PARAM_DYNAMIC_VLAN_V6 && replace_nonfixed<DynVlanV6Record>(db, row, i1, i2, value)) {
    return;
  }
  write_param_value(db, row, i1, i2, i3, value);
}

std::uint32_t io_config(Database& db, std::uint16_t k) {
  const auto* v = param_element_as<std::uint32_t>(db, kIoConfigId, k);
  return v != nullptr ? *v : 0;
}

// Inputs and outputs that the hardware configuration switches off load as off.
bool forced_off(Database& db, std::int32_t id, std::int32_t ind1) {
  // The answer depends on what the store holds at this moment: an I/O configuration line earlier
  // in the file counts, a later one does not. A missing configuration element reads as 0, which
  // switches outputs 0 and 1 off but leaves inputs 3 and 4 alone.
  if (id == kInputStateId) {
    return ind1 == 1 || ind1 == 2 ||
           ((ind1 == 3 || ind1 == 4) && io_config(db, static_cast<std::uint16_t>(ind1 - 3)) == 1);
  }
  if (id == kOutputStateId) {
    return (ind1 == 0 || ind1 == 1) && io_config(db, static_cast<std::uint16_t>(ind1)) == 0;
  }
  return false;
}

// The settings of one load, fixed before the first value line, and its one result: changed becomes
// 1 once a line was refused, converted or too long, and read_config_text returns it.
struct LoadContext {
  int is_init;
  int not_change_ip;
  int sync_active;
  int db_version;
  bool trail;
  bool log_each;
  int changed = 0;
};

// Nothing is written here, so the default of the message is simply the value the element already
// holds.
void refuse(LoadContext& ctx, int id, int i1, int i2, int i3) {
  ctx.changed = 1;
  plat::log_msg(kLog, "Restore check id %d ind1 %d ind2 %d ind3 %d falied, use default", id, i1, i2, i3);
  add_trail_entry("Restore-check-id-%d-ind-%d-%d-%d-falied-use-default", id, i1, i2, i3);
}

// Validates a text in a buffer of its own; parsed designates the value while buf lives.
int validate(Database& db, const ParamDescriptor& row, const ParamIndex& at, const std::string& text,
             std::vector<char>& buf, void*& parsed) {
  buf.assign(text.begin(), text.end());
  buf.push_back('\0');
  // The value starts out as the text itself. The check may rewrite the text in place and point
  // parsed at another form of the value; a string row can leave it as it is.
  parsed = buf.data();
  return row.check(db, row, at, buf.data(), &parsed);
}

// Takes one line through fixed stages: row and index tests, forced values, conversion, validation,
// the action, and the store. A line that fails a test before validation is dropped without marking
// the load as changed.
void restore_line(Database& db, const ParamArchive::Line& line, LoadContext& ctx) {
  const std::int32_t id = line.id;
  if (!((id >= 1000 && id <= 1207) || (id >= 2000 && id <= 2038))) {
    return;
  }
  const ParamDescriptor* row = find_param(static_cast<std::uint16_t>(id));
  if (row == nullptr || row->store == nullptr || (row->flags & kSkipOnLoad) != 0 || id == kCardRedundancyId) {
    return;
  }
  // Tested while the indexes are still 32 bits wide. After the casts below, an index of 65536
  // would have become 0 and hit the wrong element.
  if (line.ind1 < 0 || line.ind1 >= row->ind1_count || line.ind2 < 0 || line.ind2 >= row->ind2_count || line.ind3 < 0 ||
      line.ind3 >= row->ind3_count) {
    append_trail_entry("pParam-index-error-id-%d-ind-%d-%d-%d-%s", id, line.ind1, line.ind2, line.ind3,
                       line.text.c_str());
    return;
  }
  const auto i1 = static_cast<std::uint16_t>(line.ind1);
  const auto i2 = static_cast<std::uint16_t>(line.ind2);
  const auto i3 = static_cast<std::uint16_t>(line.ind3);
  // A forced 0 takes the place of the file's text but still goes through conversion, validation
  // and the action like any other value.
  std::string text = forced_off(db, id, line.ind1) ? std::string("0") : line.text;
  if (ctx.log_each) {
    plat::log_msg(kLog, "Restoring id %d ind1 %d ind2 %d ind3 %d value %s", id, i1, i2, i3, text.c_str());
  }
  // The converter works in place, so it gets a zeroed buffer of the full line length, giving it
  // room for a longer text. The load counts as changed even if the text comes out the same.
  if (ctx.db_version != ParamArchive::kDbVersion && row->convert != nullptr) {
    std::vector<char> buf(ParamArchive::kLineMax + 1, '\0');
    std::memcpy(buf.data(), text.data(), std::min(text.size(), ParamArchive::kLineMax));
    row->convert(ctx.db_version, ParamArchive::kDbVersion, buf.data());
    text = std::string(buf.data(), strnlen(buf.data(), buf.size()));
    ctx.changed = 1;
  }
  const ParamIndex at{i1, i2, i3};
  std::vector<char> buf;
  void* parsed = nullptr;
  // A row without a check cannot be restored at all. The length is tested before the validator
  // runs, so a validator never sees a text longer than kValueMax.
  if (row->check == nullptr || text.size() > ParamArchive::kValueMax ||
      validate(db, *row, at, text, buf, parsed) != 0) {
    refuse(ctx, id, i1, i2, i3);
    return;
  }
  // The validated (canonical) text, kept for the store: the action may validate other values and
  // so overwrite the validators' results.
  const std::string checked(buf.data());
  // On a running system each row with an action has it run. At start only rows flagged for it act,
  // and the others go straight to the store.
  if (param_action(db, *row) != nullptr && (ctx.is_init == 0 || (row->flags & ISTATE_FLAG_ACT_AT_START) != 0)) {
    // With sync_active the line is neither run nor stored. Both exceptions for this row lie inside
    // the action branch, so a start-up load that runs no action for it stores the value in the
    // normal way.
    if (id == kIntraCommId && ctx.sync_active != 0) {
      return;  // each card keeps its own inter-card address set
    }
    // The address is kept in the store for later, but the action that would apply it now is not
    // run.
    if (id == kIntraCommId && ctx.not_change_ip != 0) {
      store_loaded_value(db, *row, i1, i2, i3, parsed);
      return;
    }
    int r = run_param_action(db, *row, i1, i2, i3, parsed);
    if (r < 0 && r != kParamNotSupported) {
      plat::log_msg(kLog, "Restore act id %d ind1 %d ind2 %d ind3 %d falied", id, i1, i2, i3);
    }
    if (id < 1208) {
      plat::sleep_ms(kActionPauseMs);
      if (ctx.trail && r < 0) {
        add_trail_entry("act-id-%d-ind-%d-%d-%d-value-%s-status-%d", id, i1, i2, i3, checked.c_str(), r);
      }
    }
  }
  // The action's result does not stop the store.
  std::vector<char> buf2;
  void* parsed2 = nullptr;
  // The text is validated a second time to get a fresh value for the store. A check must therefore
  // accept the text it rewrote itself, or the element keeps its old value.
  if (validate(db, *row, at, checked, buf2, parsed2) == 0) {
    store_loaded_value(db, *row, i1, i2, i3, parsed2);
  }
}

// action_running and archive_loading for the length of the value lines.
class ActionRunning {
 public:
  // Set in this order and cleared in reverse, so that archive_loading stays within the span of
  // action_running. The destructor clears both however the block is left, also by an exception.
  explicit ActionRunning(DaemonState& st) : st_(st) {
    st_.action_running.store(true);
    st_.archive_loading.store(true);
  }
  ~ActionRunning() {
    st_.archive_loading.store(false);
    st_.action_running.store(false);
  }
  ActionRunning(const ActionRunning&) = delete;
  ActionRunning& operator=(const ActionRunning&) = delete;

 private:
  DaemonState& st_;
};

}  // namespace

// ---- the text file ----

ParamArchive::Header ParamArchive::parse_header(std::string_view line) {
  // Semicolons become blanks so that both separators work: FILEVER=2;DBVER=5 gives the same fields
  // as the form with a space. Fields without an equals sign or with a bad number are skipped, and
  // unknown keys are ignored.
  std::string s(line.substr(0, std::min(line.size(), kHeaderMax)));
  for (char& c : s) {
    if (c == ';') {
      c = ' ';
    }
  }
  Header h;
  bool seen_db = false;
  bool seen_card = false;
  for (std::string_view field : words(s)) {
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view key = field.substr(0, eq);
    std::int32_t v = 0;
    if (!parse_long32(field.substr(eq + 1), v)) {
      continue;
    }
    // The first valid field of a name wins: DBVER=5 DBVER=6 gives 5. The file version is optional
    // and so records by itself that it was seen; the other two need their own flags.
    if (key == "FILEVER" && !h.file_version) {
      h.file_version = v;
    } else if (key == "DBVER" && !seen_db) {
      h.db_version = v;
      seen_db = true;
    } else if (key == "CARDTYPE" && !seen_card) {
      h.card_type = v;
      seen_card = true;
    }
  }
  return h;
}

std::optional<ParamArchive::Line> ParamArchive::parse_line(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  // Words after the fifth are ignored: "1066 0 1 0 3 extra" gives id 1066, indexes 0, 1, 0 and the
  // text 3. Whether the row and indexes exist is left to restore_line.
  if (w.size() < 5) {
    return std::nullopt;
  }
  Line out;
  // A zero byte inside the value is refused because the validators take the text as a C string and
  // would see only the part before it.
  if (!whole_number(w[0], out.id) || !whole_number(w[1], out.ind1) || !whole_number(w[2], out.ind2) ||
      !whole_number(w[3], out.ind3) || w[4].find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  out.text = std::string(w[4]);
  return out;
}

std::string ParamArchive::header_text() {
  return "FILEVER=" + std::to_string(kFileVersion) + " DBVER=" + std::to_string(kDbVersion) +
         " CARDTYPE=" + std::to_string(kCardType);
}

// The value must be free of white space for parse_line to get it back whole; add_line sees to that
// by passing only the first token.
std::string ParamArchive::line_text(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                    std::string_view value) {
  std::string s = std::to_string(id) + '\t' + std::to_string(ind1) + '\t' + std::to_string(ind2) + '\t' +
                  std::to_string(ind3) + '\t';
  s.append(value);
  s += '\n';
  return s;
}

// ---- the trail ----

int is_database_trail_enabled() { return files::exists(host(kTrailFlagPath)) ? 1 : 0; }

// The same file is switch and data: comparing starts once it exists, and each traced save then
// overwrites it.
int is_config_diff_enabled() { return files::exists(host(kTrailPrevPath)) ? 1 : 0; }

// The flag file is looked up at each call, so the trail can be turned on and off while the program
// runs.
void add_trail_entry(const char* fmt, ...) {
  if (is_database_trail_enabled() == 0) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  files::append_line(host(kTrailLogPath), line);
}

// Writes without looking at the flag file; restore_line uses it so that index errors reach the
// trail even when it is off.
void append_trail_entry(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  files::append_line(host(kTrailLogPath), line);
}

// ---- the countdown ----

void cancel_config_save(Database& db) { db.state.cancel_config_save(); }

void schedule_config_save(Database& db) { db.state.arm_config_save(60); }

void schedule_config_save_soon(Database& db) { db.state.arm_config_save(1); }

bool config_save_countdown_step(Database& db) {
  DaemonState& st = db.state;
  if (!st.config_save_pending.load()) {
    return false;
  }
  // One call takes one step: with 3 left, the first two calls store 2 and 1 and return false, and
  // the third reaches 0 and saves. A pending save with 0 left is made at once.
  std::uint8_t left = st.config_save_countdown.load();
  if (left > 0) {
    st.config_save_countdown.store(--left);
  }
  if (left != 0) {
    return false;
  }
  // Both locks are held for the whole save, dispatch_mutex first. The caller must hold neither,
  // and code that needs both has to take them in this order to avoid a deadlock.
  std::lock_guard<std::mutex> dispatch(db.state.dispatch_mutex);
  std::lock_guard<std::mutex> stores(st.db_mutex);
  debug_print(db, "One minute timer for saving config\n");
  save_config(db);
  // Cleared under the lock: a SET stored after this save arms the countdown afresh.
  st.config_save_pending.store(false);
  return true;
}

// Always fails, so read_config_text refuses each file whose version differs from the present one.
// A changed database version is handled per row by the converters instead.
int convert_config_version(const std::string&, int, int) { return -1; }

// ---- loading ----

int read_config_text(Database& db, std::FILE* f, int is_init, int not_change_ip, int sync_active) {
  std::string line;
  if (read_line(f, ParamArchive::kHeaderMax, line) == LineRead::kEnd) {
    line.clear();
  }
  ParamArchive::Header h = ParamArchive::parse_header(line);
  // This test and the version test come before any element is touched, so a refused file leaves
  // the stores as they were. An empty file is judged by the header's initial values.
  if (h.card_type != ParamArchive::kCardType) {
    add_trail_entry("read_config-not-card-type-%d", h.card_type);
    return kConfigNotThisCard;
  }
  // A header without a file version counts as version 0.
  if (h.file_version.value_or(0) != ParamArchive::kFileVersion &&
      convert_config_version(host(kConfigTextPath), h.file_version.value_or(0), ParamArchive::kFileVersion) != 0) {
    add_trail_entry("read_config-cannot-do-convert");
    return kConfigVersionMismatch;
  }
  if (is_init != 0) {
    // Card redundancy is on after every restart; its archive lines are never read back.
    std::lock_guard<std::mutex> lock(db.state.db_mutex);
    if (auto* v = param_element_as<std::uint8_t>(db, kCardRedundancyId)) {
      *v = 1;
    }
  }
  LoadContext ctx{is_init,
                  not_change_ip,
                  sync_active,
                  h.db_version,
                  is_database_trail_enabled() != 0,
                  files::exists(host(kRestoreDebugFlagPath))};
  {
    ActionRunning running(db.state);
    for (;;) {
      LineRead r = read_line(f, ParamArchive::kLineMax, line);
      if (r == LineRead::kEnd) {
        break;
      }
      if (r == LineRead::kTooLong) {
        ctx.changed = 1;
        plat::log_msg(kLog, "Restore line too long, use default");
        continue;
      }
      // Blank and malformed lines are passed over without a message and, unlike lines that are too
      // long, do not mark the load as changed.
      if (std::optional<ParamArchive::Line> parsed = ParamArchive::parse_line(line)) {
        restore_line(db, *parsed, ctx);
      }
    }
  }
  add_trail_entry("Complete-loading-config-file");
  debug_print(db, "Complete loading config file\n");
  return ctx.changed;
}

// Expects the archive to lie in the work directory already, as init_config arranges by copying it
// there. Failing to prepare the directory is reported like a failed unpacking.
int read_config(Database& db, int is_init, int not_change_ip, int sync_active) {
  const std::string dir = host(kConfigWorkDir);
  const std::string text_path = host(kConfigTextPath);
  bool unpacked = false;
  if (files::prepare_work_dir(dir)) {
    // A text file left by an earlier save must not pass for the unpacked one.
    ::unlink(text_path.c_str());
    unpacked = run_in_work_dir({"qorexp", kConfigArchiveName}).ok();
  }
  if (!unpacked) {
    add_trail_entry("read_config-cannot-un-tar");
    return kConfigCannotUnpack;
  }
  if (is_database_trail_enabled() != 0) {
    add_trail_entry("read_config-is_init=%d,not_change_ip=%d,sync_active=%d", is_init, not_change_ip, sync_active);
    // exchange returns the former value, so only the first traced read of the process makes this
    // copy.
    if (!db.state.trail_first_read_copied.exchange(true)) {
      files::copy_file(text_path, host(kTrailFirstReadPath), 0644, true);
    }
    if (sync_active != 0) {
      files::copy_file(text_path, host(kTrailFromActivePath), 0644, true);
      add_trail_entry("read_config-sync_active");
    }
  }
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO. The
  // file type is then checked on the open descriptor, so it is known for the very file that gets
  // read.
  int fd = ::open(text_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  // On success the stream owns the descriptor and fclose closes both. If fdopen fails, the
  // descriptor is still open and has to be closed here.
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      ::close(fd);
    }
    add_trail_entry("read_config-cannot-open-file");
    return kConfigCannotOpen;
  }
  int result = read_config_text(db, f, is_init, not_change_ip, sync_active);
  std::fclose(f);
  return result;
}

void init_config(Database& db) {
  // db_mutex is not taken here, because loading locks it by itself for each value.
  std::lock_guard<std::mutex> dispatch(db.state.dispatch_mutex);
  // Loading overwrites a non-fixed record only where the VLAN ids match, so records absent from
  // the file would otherwise stay in the tables.
  clear_dynamic_vlan_tables(db);
  files::prepare_work_dir(host(kConfigWorkDir));
  const char* const configs[] = {kConfigArchivePath, kFactoryArchivePath};
  bool loaded = false;
  // The saved configuration is tried first and the factory one only if that is missing or refused
  // as a whole. Single refused lines count as loaded with changes and do not lead to the factory
  // configuration.
  for (int n = 0; n < 2 && !loaded; ++n) {
    const std::string path = host(configs[n]);
    if (!files::exists(path)) {
      debug_print(db, "init_config: %s not found\n", configs[n]);
      continue;
    }
    // A failed copy leaves no work copy, so the unpacking fails rather than load a stale one.
    files::copy_file(path, host(TMP_CONFIG_PATH), 0644, false);
    if (n == 1) {
      add_trail_entry("PUT-FACTORY-DEFAULT_CONFIG");
    }
    debug_print(db, "init_config: loading %s\n", configs[n]);
    int r = read_config(db, 1, 0, 0);
    switch (r) {
      case kConfigLoaded:
      case kConfigLoadedWithChanges:
        loaded = true;
        plat::log_msg(kLog, "Config %d successfully loaded", n);
        add_trail_entry("Config%d-successfully-loaded", n);
        break;
      case kConfigCannotUnpack:
        plat::log_msg(kLog, "Failed to un-tar config %d", n);
        break;
      case kConfigCannotOpen:
        plat::log_msg(kLog, "Failed to open config %d", n);
        break;
      case kConfigVersionMismatch:
        plat::log_msg(kLog, "Config %d version not matching", n);
        break;
      default:
        plat::log_msg(kLog, "Config %d is not IOC config file", n);
        break;
    }
  }
  if (!loaded) {
    plat::log_msg(kLog, "Cannot use any configuration file");
    add_trail_entry("Cannot-use-any-configuration-file");
  }
  // Runs even when nothing could be loaded, so the archive is written anew from whatever the
  // stores hold, under the present header.
  save_config(db);
  if (is_database_trail_enabled() != 0) {
    files::copy_file(host(kConfigTextPath), host(kTrailFirstSavePath), 0644, true);
  }
}

// ---- saving ----

void save_config(Database& db) {
  const std::string dir = host(kConfigWorkDir);
  const std::string text_path = host(kConfigTextPath);
  if (!files::prepare_work_dir(dir)) {
    plat::log_msg(kLog, "Failed to create configuration file");
    return;
  }
  // The file is created with O_EXCL below, which fails if an old one is still there. Emptying the
  // directory also keeps an old archive from passing the size test after packing.
  files::empty_dir(dir);
  {
    plat::UniqueFd fd(::open(text_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      plat::log_msg(kLog, "Failed to create configuration file");
      return;
    }
    const std::string text = config_text(db);
    bool ok = write_all(fd.get(), text);
    // Closed by hand because some write errors are reported only by close. release gives up the
    // descriptor, so the guard does not close it a second time.
    if (::close(fd.release()) != 0) {
      ok = false;
    }
    if (!ok) {
      // A cut text would be packed as a configuration with values missing.
      plat::log_msg(kLog, "Failed to create configuration file");
      ::unlink(text_path.c_str());
      return;
    }
  }
  trail_after_write(db, text_path);

  // Only a complete archive replaces the saved one: a packing that failed (or left nothing)
  // keeps the previous configuration, and with it the CRC that describes it.
  plat::CommandResult packed = run_in_work_dir({"qorcomp", kConfigArchiveName});
  if (!packed.ok() || files::regular_file_size(host(TMP_CONFIG_PATH)) <= 0) {
    plat::log_msg(kLog, "save_config, qorcomp, failed, %d\n", packed.wait_status);
    return;
  }
  int err = 0;
  bool chmod_failed = false;
  if (!files::install_file(host(TMP_CONFIG_PATH), host(kConfigArchivePath), 0644, err, chmod_failed)) {
    plat::log_msg(kLog, "save_config, cp, failed, %d\n", err);
  } else if (chmod_failed) {
    plat::log_msg(kLog, "save_config, chmod, failed, %d\n", -1);
  }

  plat::CommandResult extracted = run_in_work_dir({"tar", "xjf", kConfigArchiveName});
  if (!extracted.ok()) {
    plat::log_msg(kLog, "save_config, tar, failed, %d\n", extracted.wait_status);
  }
  // This copy is taken after the extraction, whereas the one in trail_after_write is taken before
  // packing, so the two can be compared.
  if (is_config_diff_enabled() != 0) {
    files::copy_file(text_path, host(kTrailTarXjfPath), 0644, true);
  }

  std::string crc;
  const std::string manifest = host(kManifestPath);
  // Without a readable manifest the CRC in memory stays as it was. A word of the wrong length
  // clears it instead, so a cut CRC is never kept.
  if (!files::read_first_word(manifest, crc)) {
    return;
  }
  if (crc.size() == kConfigCrcLen) {
    db.state.own_config_crc.set(crc);
  } else {
    db.state.own_config_crc.clear();
  }
  // The manifest is copied before it is removed, so its contents stay available at the copy's path
  // while the original path is left empty for the next save.
  files::copy_file(manifest, host(kManifestCopyPath), 0644, true);
  ::unlink(manifest.c_str());
  plat::log_msg(kLog, "save_config, manifest\n");
}

}  // namespace paramdb
