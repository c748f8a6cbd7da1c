// Network namespaces of a test's own: the calling thread moved into a new, private one for the
// life of an object; a thread joined to a named one ("ip netns add"); UDP/IPv6 sockets bound there.
// Nothing a test builds this way leaves its namespaces, and the namespaces go when the test ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmd.h"
#include "platform/fd.h"

namespace kit {

// Moves the calling thread into a new network namespace; the destructor moves it back, which
// drops the namespace with its interfaces. ok() is false (with the reason) when the test does not
// run as root or namespaces are not permitted: the test skips then.
class PrivateNetns {
 public:
  PrivateNetns() {
    if (::geteuid() != 0) {
      reason_ = "needs root for a network namespace";
      return;
    }
    original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original_ || ::unshare(CLONE_NEWNET) != 0) {
      reason_ = std::string("network namespaces not permitted: ") + std::strerror(errno);
      original_.reset();
      return;
    }
    inside_ = true;
  }
  ~PrivateNetns() {
    if (inside_) {
      (void)::setns(original_.get(), CLONE_NEWNET);
    }
  }
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  bool ok() const { return inside_; }
  const std::string& reason() const { return reason_; }

 private:
  plat::UniqueFd original_;
  bool inside_ = false;
  std::string reason_;
};

// Runs the commands in order (argument vectors, "ip ..." to build a test network): "" when all
// succeeded, else the text of the first that failed (the rest are not run).
inline std::string run_commands(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& args : commands) {
    if (!plat::run_command(args).ok()) {
      return plat::command_text(args);
    }
  }
  return "";
}

// Waits until each named link of the calling thread's namespace is up with its queueing
// discipline attached: the kernel attaches it a moment after "ip link set ... up" (its link
// watch, which a loaded machine delays), and a frame sent before that is dropped without a
// word. true when all were ready within timeout_ms.
inline bool wait_links_up(const std::vector<std::string>& links, int timeout_ms = 10000) {
  const auto ready = [](const std::string& link) {
    const plat::CommandResult r = plat::run_command({"ip", "-o", "link", "show", "dev", link});
    return r.ok() && r.output.find("state UP") != std::string::npos && r.output.find("qdisc noop") == std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (const std::string& link : links) {
    while (!ready(link)) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// A neighbour on a veth pair: the calling thread in a private namespace (lo up) whose eth2 is one
// end; the other end, "peer" (MAC 02:77:00:00:00:02), sits in a second, named namespace (far()).
// Each family below gives the addresses. ok() is false (with the reason) when a step failed. The
// destructor deletes the far namespace and leaves the private one, which goes with eth2.
class PeerNetns {
 public:
  ~PeerNetns() {
    if (farMade_) {
      (void)plat::run_command({"ip", "netns", "del", far_});
    }
  }
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;

  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& far() const { return far_; }

 protected:
  // `addresses` gives the steps that address both ends and bring them up, for a far namespace
  // of that name (eth2 and "peer" exist by then, "peer" already moved).
  PeerNetns(const std::string& far,
            const std::function<std::vector<std::vector<std::string>>(const std::string&)>& addresses)
      : far_(far) {
    if (!private_.ok()) {
      reason_ = private_.reason();
      return;
    }
    farMade_ = true;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", far_},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "peer"},
        {"ip", "link", "set", "peer", "netns", far_},
        {"ip", "-n", far_, "link", "set", "peer", "address", "02:77:00:00:00:02"},
    };
    for (auto& step : addresses(far_)) {
      steps.push_back(std::move(step));
    }
    if (const std::string failed = run_commands(steps); !failed.empty()) {
      reason_ = "cannot build the test network: " + failed;
    }
  }

 private:
  PrivateNetns private_;
  std::string far_;
  bool farMade_ = false;
  std::string reason_;
};

// IPv4, for the ARP cache and ICMP echo: eth2 10.77.0.1/24, peer 10.77.0.2/24; the kernel holds
// an incomplete ARP entry for 10.77.0.9 (an entry without a MAC).
class Ipv4PeerNetns : public PeerNetns {
 public:
  Ipv4PeerNetns()
      : PeerNetns("p4" + std::to_string(::getpid()), [](const std::string& far) {
          return std::vector<std::vector<std::string>>{
              {"ip", "addr", "add", "10.77.0.1/24", "dev", "eth2"},
              {"ip", "link", "set", "eth2", "up"},
              {"ip", "-n", far, "addr", "add", "10.77.0.2/24", "dev", "peer"},
              {"ip", "-n", far, "link", "set", "peer", "up"},
              {"ip", "neigh", "add", "10.77.0.9", "dev", "eth2", "nud", "incomplete"},
          };
        }) {}
};

// IPv6: eth2 fd00:77::1/64, peer fd00:77::2/64, both without duplicate detection, so they serve
// at once.
class Ipv6PeerNetns : public PeerNetns {
 public:
  Ipv6PeerNetns()
      : PeerNetns("p6" + std::to_string(::getpid()), [](const std::string& far) {
          return std::vector<std::vector<std::string>>{
              {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", "eth2", "nodad"},
              {"ip", "link", "set", "eth2", "up"},
              {"ip", "-n", far, "-6", "addr", "add", "fd00:77::2/64", "dev", "peer", "nodad"},
              {"ip", "-n", far, "link", "set", "peer", "up"},
          };
        }) {}
};

// Joins the calling thread to the named namespace (/run/netns/NAME): true when it did.
inline bool enter_netns(const std::string& name) {
  plat::UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return ns && ::setns(ns.get(), CLONE_NEWNET) == 0;
}

// Runs fn on a thread of its own joined to the named namespace (sockets made there stay there):
// false, without running fn, when the thread could not join it.
inline bool in_netns(const std::string& name, const std::function<void()>& fn) {
  bool joined = false;
  std::thread([&] {
    joined = enter_netns(name);
    if (joined) {
      fn();
    }
  }).join();
  return joined;
}

// A UDP/IPv6 socket bound to address and port, made in the calling thread's namespace; with a
// receive time-out when timeout_ms is not 0. Empty when it cannot be made or bound.
inline plat::UniqueFd bound_udp6_socket(const char* address, std::uint16_t port, int timeout_ms = 0) {
  plat::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    return s;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1) {
    return {};
  }
  if (timeout_ms != 0) {
    const timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return {};
  }
  return s;
}

// The same socket made in the named namespace.
inline plat::UniqueFd bound_udp6_socket_in(const std::string& netns, const char* address, std::uint16_t port,
                                           int timeout_ms = 0) {
  plat::UniqueFd fd;
  (void)in_netns(netns, [&] { fd = bound_udp6_socket(address, port, timeout_ms); });
  return fd;
}

// A UDP/IPv4 socket bound to address and port, made in the calling thread's namespace; with a
// receive time-out when timeout_ms is not 0. Empty when it cannot be made or bound.
inline plat::UniqueFd bound_udp4_socket(const char* address, std::uint16_t port, int timeout_ms = 0) {
  plat::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    return s;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    return {};
  }
  if (timeout_ms != 0) {
    const timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return {};
  }
  return s;
}

// The same socket made in the named namespace.
inline plat::UniqueFd bound_udp4_socket_in(const std::string& netns, const char* address, std::uint16_t port,
                                           int timeout_ms = 0) {
  plat::UniqueFd fd;
  (void)in_netns(netns, [&] { fd = bound_udp4_socket(address, port, timeout_ms); });
  return fd;
}

}  // namespace kit
