// Names in the routing-table name file. A table line is a number, white space and the table's
// name; comment lines ("#") and blank lines are copied as they are. The pool of spare lines of a
// base carries the name "base.tag"; a VLAN of the base takes one and names it "base.id".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "paramdb/net_util.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

// Where the name of a table line starts and ends; false for other lines.
bool name_span(const std::string& line, std::size_t& begin, std::size_t& end) {
  const std::size_t number = line.find_first_not_of(" \t");
  if (number == std::string::npos || line[number] == '#') {
    return false;
  }
  const std::size_t gap = line.find_first_of(" \t", number);
  if (gap == std::string::npos) {
    return false;
  }
  begin = line.find_first_not_of(" \t", gap);
  if (begin == std::string::npos || line[begin] == '#') {
    return false;
  }
  end = line.find_first_of(" \t#", begin);
  if (end == std::string::npos) {
    end = line.size();
  }
  return true;
}

std::string name_of(const std::string& line) {
  std::size_t b = 0;
  std::size_t e = 0;
  return name_span(line, b, e) ? line.substr(b, e - b) : std::string();
}

// The text line by line: each table line whose name `rename` answers with a new name is rewritten
// from the name on as that name; `rename` sees every line in order.
std::string rewrite(const std::string& text, const std::function<std::string(const std::string&)>& rename,
                    bool& changed) {
  changed = false;
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t b = 0;
    std::size_t e = 0;
    if (name_span(line, b, e)) {
      const std::string now = rename(line.substr(b, e - b));
      if (!now.empty() && now != line.substr(b, e - b)) {
        line = line.substr(0, b) + now;
        changed = true;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string vlan_name(const std::string& base, int vlan_id) { return base + "." + std::to_string(vlan_id); }
std::string spare_name(const std::string& base) { return base + ".tag"; }

bool read_whole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// Writes the text to a new file beside the target and renames it over the target once it is on
// disk: a reader sees the old file or the new one, never part of either.
bool replace_file(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.rt_tables.XXXXXX";
  plat::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd) {
    return false;
  }
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::size_t done = 0;
  bool ok = ::fchmod(fd.get(), mode) == 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  ok = ok && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int edit(const char* op, const std::string& base, const std::function<std::string(const std::string&, bool&)>& fn) {
  if (!valid_iface_name(base)) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_util: %s refused \"%s\"", op, base.c_str());
    return -1;
  }
  const std::string path = plat::card_path(kRtTablesPath);
  std::string text;
  if (!read_whole(path, text)) {
    return -1;
  }
  bool changed = false;
  const std::string now = fn(text, changed);
  if (!changed) {
    return 0;
  }
  if (!replace_file(path, now)) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_util: %s could not write %s", op, path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

std::string rt_tables_assigned(const std::string& text, const std::string& base, int vlan_id, bool& changed) {
  const std::string name = vlan_name(base, vlan_id);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (name_of(line) == name) {
      changed = false;  // the VLAN has its table already
      return text;
    }
  }
  bool taken = false;
  return rewrite(
      text,
      [&](const std::string& n) {
        if (!taken && n == spare_name(base)) {
          taken = true;
          return name;
        }
        return std::string();
      },
      changed);
}

std::string rt_tables_released(const std::string& text, const std::string& base, int vlan_id, bool& changed) {
  const std::string name = vlan_name(base, vlan_id);
  return rewrite(
      text, [&](const std::string& n) { return n == name ? spare_name(base) : std::string(); }, changed);
}

std::string rt_tables_reset_text(const std::string& text, const std::string& base, bool& changed) {
  const std::string prefix = base + ".";
  return rewrite(
      text, [&](const std::string& n) { return n.rfind(prefix, 0) == 0 ? spare_name(base) : std::string(); }, changed);
}

int rt_tables_assign_vlan(const std::string& base, int vlan_id) {
  return edit("rt_tables_assign_vlan", base,
              [&](const std::string& t, bool& c) { return rt_tables_assigned(t, base, vlan_id, c); });
}

int rt_tables_release_vlan(const std::string& base, int vlan_id) {
  return edit("rt_tables_release_vlan", base,
              [&](const std::string& t, bool& c) { return rt_tables_released(t, base, vlan_id, c); });
}

int rt_tables_reset(const std::string& base) {
  return edit("rt_tables_reset", base, [&](const std::string& t, bool& c) { return rt_tables_reset_text(t, base, c); });
}

}  // namespace paramdb
