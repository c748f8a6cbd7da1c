// Card paths and global IPC names.
//
// Every absolute path of the card (sockets under /tmp, /active, /pst, /dev/fpga_pci, ...) is
// written in the code exactly as it is on the card and passed through card_path(), which puts
// the card root (environment variable CARD_ROOT, empty on a real card) in front of it. Global
// IPC names (POSIX message queues, the SysV shared-memory key) are derived from the same root,
// so two simulated cards or two tests never share them; on a real card they are unchanged.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace plat {

// The card root: CARD_ROOT from the environment, without a trailing slash ("" on the card).
// Read at every call, so that set_card_root() reaches the copies of these helpers that the
// client libraries carry.
const std::string& card_root();

// Replace the root for this process (tests). Also sets CARD_ROOT so child programs inherit it.
void set_card_root(std::string_view root);

// card_root() + path for an absolute card path; relative paths are returned unchanged.
std::string card_path(std::string_view path);

// Same as card_path() but into a caller's fixed buffer (sockaddr_un.sun_path and the like).
// Returns false, leaving an empty string, when the result does not fit.
bool card_path_into(std::string_view path, char* out, std::size_t out_size);

// A global IPC name ("/IstateExtPktQueue") for the current root: unchanged on a real card,
// otherwise the name followed by "_" and a short tag derived from the root.
std::string ipc_name(std::string_view name);
// The same for a given root (the name that the programs of that root use).
std::string ipc_name(std::string_view name, std::string_view root);

// A SysV IPC key (12345) for the current root: unchanged on a real card, otherwise offset by a
// value derived from the root.
key_t ipc_key(key_t key);
// The same for a given root (the key that the programs of that root use).
key_t ipc_key(key_t key, std::string_view root);

// The tag of the current root ("" on a real card): 8 hexadecimal digits.
std::string root_tag();
// The tag of a given root.
std::string root_tag(std::string_view root);

// Create every missing directory of path (not card-rooted: pass card_path() results).
bool make_dirs(const std::string& path, mode_t mode = 0755);

// Whether this process may change network interfaces, send frames on them or announce addresses:
// always on a real card; on a simulated card (a root set) only from a network namespace of its
// own, never on the interfaces of the PC it runs on.
bool may_change_network();

}  // namespace plat
