/*
 * Stands in for the kernel's interface requests with a table in memory, so code that sets
 * addresses, flags, VLANs and routes of frames can run without real devices. A request is first
 * written down as a text line, then answered from the table or refused with -1 when the interface
 * is missing or the request was marked to fail. Frames take a second path: an opened socket hands
 * them back to its owner, which stores copies. One mutex guards the table, the lines, the frames
 * and the failure marks.
 */
#include "paramdb/testing/recording_net_ioctl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"

namespace paramdb::testing {

namespace {

// The address is taken in network byte order, as inet_ntop expects it, so no byte swap belongs
// here.
std::string dotted(std::uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "";
  (void)::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// These texts serve twice: they begin the recorded lines and they are the keys that fail() must be
// given to make an address or mask request fail.
const char* request_name(unsigned long request) {
  switch (request) {
    case kSiocGifAddr:
      return "SIOCGIFADDR";
    case kSiocSifAddr:
      return "SIOCSIFADDR";
    case kSiocGifBrdAddr:
      return "SIOCGIFBRDADDR";
    case kSiocGifNetmask:
      return "SIOCGIFNETMASK";
    case kSiocSifNetmask:
      return "SIOCSIFNETMASK";
    default:
      return "SIOC?";
  }
}

}  // namespace

// Keeps only a reference, so the socket must not outlive the RecordingNetIoctl that opened it.
class RecordingFrameSocket : public FrameSocket {
 public:
  explicit RecordingFrameSocket(RecordingNetIoctl& owner) : owner_(owner) {}
  int send_broadcast(unsigned ifindex, std::span<const std::uint8_t> frame) override {
    return owner_.sent(ifindex, frame);
  }

 private:
  RecordingNetIoctl& owner_;
};

// Adding a known name again keeps its index and its place in the order but overwrites the MAC and
// the address; mask, broadcast and flags stay. An empty address leaves 0, which get_ipv4 reports
// as no address.
RecordingNetIoctl::Iface& RecordingNetIoctl::add_iface(const std::string& name, const std::string& addr,
                                                       std::array<std::uint8_t, 6> mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool known = ifaces_.count(name) != 0;
  Iface& i = ifaces_[name];
  if (!known) {
    i.index = next_index_++;
    order_.push_back(name);
  }
  i.mac = mac;
  i.addr = 0;
  if (!addr.empty()) {
    (void)::inet_pton(AF_INET, addr.c_str(), &i.addr);
  }
  // The caller goes on using this reference after the lock is released, so changes made through it
  // are not guarded by the mutex.
  return i;
}

bool RecordingNetIoctl::has_iface(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ifaces_.count(name) != 0;
}

// Gives a copy taken under the lock; an unknown name gives a default Iface, so has_iface is needed
// to tell the two apart.
RecordingNetIoctl::Iface RecordingNetIoctl::iface(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ifaces_.find(name);
  return it != ifaces_.end() ? it->second : Iface{};
}

std::vector<std::string> RecordingNetIoctl::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<RecordingNetIoctl::Frame> RecordingNetIoctl::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// Forgets only what was recorded: interfaces and failure marks stay in force.
void RecordingNetIoctl::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  frames_.clear();
}

void RecordingNetIoctl::fail(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_.insert(request);
}

// Like record and find below, takes no lock itself: the callers already hold mutex_, and a
// std::mutex must not be locked twice by one thread.
bool RecordingNetIoctl::failing(const std::string& request) const { return failing_.count(request) != 0; }

void RecordingNetIoctl::record(std::string line) { lines_.push_back(std::move(line)); }

RecordingNetIoctl::Iface* RecordingNetIoctl::find(const std::string& name) {
  auto it = ifaces_.find(name);
  return it != ifaces_.end() ? &it->second : nullptr;
}

int RecordingNetIoctl::get_ipv4(unsigned long request, const std::string& ifname, std::uint32_t* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = request_name(request);
  // Recorded before the checks, so a refused request appears in the lines as well.
  record(name + " " + ifname);
  Iface* i = find(ifname);
  if (i == nullptr || failing(name)) {
    return -1;
  }
  const std::uint32_t v = request == kSiocGifNetmask ? i->mask : request == kSiocGifBrdAddr ? i->broadcast : i->addr;
  // Only the address treats 0 as a failure; a mask or broadcast of 0 is returned with success.
  if (request == kSiocGifAddr && v == 0) {
    return -1;  // no IPv4 address
  }
  *addr = v;
  return 0;
}

// Any request other than the netmask one stores into the address. The broadcast is not derived
// from either value.
int RecordingNetIoctl::set_ipv4(unsigned long request, const std::string& ifname, std::uint32_t addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = request_name(request);
  record(name + " " + ifname + " " + dotted(addr));
  Iface* i = find(ifname);
  if (i == nullptr || failing(name)) {
    return -1;
  }
  (request == kSiocSifNetmask ? i->mask : i->addr) = addr;
  return 0;
}

int RecordingNetIoctl::get_hwaddr(const std::string& ifname, std::uint8_t mac[6]) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("SIOCGIFHWADDR " + ifname);
  Iface* i = find(ifname);
  if (i == nullptr || !i->has_mac || failing("SIOCGIFHWADDR")) {
    return -1;
  }
  std::copy(i->mac.begin(), i->mac.end(), mac);
  return 0;
}

int RecordingNetIoctl::get_flags(const std::string& ifname, std::uint16_t* flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("SIOCGIFFLAGS " + ifname);
  Iface* i = find(ifname);
  if (i == nullptr || failing("SIOCGIFFLAGS")) {
    return -1;
  }
  *flags = i->flags;
  return 0;
}

int RecordingNetIoctl::set_flags(const std::string& ifname, std::uint16_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  char hex[16];
  // With "%#x" a value of 0x41 is recorded as "0x41", but 0 as plain "0" without the prefix.
  std::snprintf(hex, sizeof hex, "%#x", flags);
  record("SIOCSIFFLAGS " + ifname + " " + hex);
  Iface* i = find(ifname);
  if (i == nullptr || failing("SIOCSIFFLAGS")) {
    return -1;
  }
  i->flags = flags;
  return 0;
}

int RecordingNetIoctl::vlan(const VlanRequest& req) {
  // A unique_lock rather than a lock_guard, because the add case has to release the mutex before
  // it calls add_iface.
  std::unique_lock<std::mutex> lock(mutex_);
  const bool fails = failing("SIOCSIFVLAN");
  switch (req.cmd) {
    case ADD_VLAN_CMD: {
      record("SIOCSIFVLAN add " + req.device + " " + std::to_string(req.arg));
      // Device "eth2" with arg 100 gives "eth2.100"; the parent must exist and the new name must
      // not.
      const std::string name = req.device + "." + std::to_string(req.arg);
      if (fails || find(req.device) == nullptr || find(name) != nullptr) {
        return -1;
      }
      // Copied while the lock is still held; the VLAN starts with its parent's MAC.
      const std::array<std::uint8_t, 6> mac = find(req.device)->mac;
      lock.unlock();
      (void)add_iface(name, "", mac);
      return 0;
    }
    // Here the device is the VLAN's own name, such as "eth2.100", not the parent's as in the add
    // case.
    case DEL_VLAN_CMD: {
      record("SIOCSIFVLAN del " + req.device);
      if (fails || find(req.device) == nullptr) {
        return -1;
      }
      ifaces_.erase(req.device);
      // The name must leave both containers: interfaces() looks names up with operator[], which
      // would bring an erased entry back as a default one.
      order_.erase(std::remove(order_.begin(), order_.end(), req.device), order_.end());
      return 0;
    }
    // Changes nothing in the table; the recorded line is the only trace of the priority.
    case SET_VLAN_EGRESS_PRIORITY_CMD:
      record("SIOCSIFVLAN egress " + req.device + " " + std::to_string(req.arg) + " " + std::to_string(req.vlan_qos));
      return fails || find(req.device) == nullptr ? -1 : 0;
    default:
      record("SIOCSIFVLAN " + std::to_string(req.cmd) + " " + req.device);
      return -1;
  }
}

int RecordingNetIoctl::write_private_byte(const std::string& ifname, unsigned long request, std::uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#lx", request);
  record(std::string("PRIVATE ") + hex + " " + ifname + " " + std::to_string(value));
  // One mark, "PRIVATE", fails these writes whatever their request number.
  return find(ifname) == nullptr || failing("PRIVATE") ? -1 : 0;
}

std::vector<IfaceEntry> RecordingNetIoctl::interfaces() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<IfaceEntry> out;
  // Walks order_ so that the entries come in the order they were added, a VLAN after its parent.
  for (const std::string& name : order_) {
    out.push_back(IfaceEntry{ifaces_[name].index, name});
  }
  return out;
}

std::unique_ptr<FrameSocket> RecordingNetIoctl::open_frame_socket() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Neither opening a socket nor this failure leaves a line in the record.
  if (failing("socket")) {
    return nullptr;
  }
  return std::make_unique<RecordingFrameSocket>(*this);
}

// Called through the socket without the lock, so it takes the mutex itself. A frame refused by the
// "sendto" mark is not stored.
int RecordingNetIoctl::sent(unsigned ifindex, std::span<const std::uint8_t> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing("sendto")) {
    return -1;
  }
  // Stays empty when no interface has the index; the frame is stored and reported as sent even
  // then.
  std::string name;
  for (const auto& [n, i] : ifaces_) {
    if (i.index == ifindex) {
      name = n;
    }
  }
  // The bytes are copied because the span only borrows the sender's buffer, and the time is kept
  // so that gaps between frames can be measured.
  frames_.push_back(
      Frame{ifindex, name, std::vector<std::uint8_t>(frame.begin(), frame.end()), plat::clock().now_ns()});
  return 0;
}

}  // namespace paramdb::testing
