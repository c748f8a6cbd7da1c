// The fixture of ssmd's end-to-end tests. The card's parameter daemon is its request server with
// its real store, running in this test process below a private card root; the card's live rows
// (standby, bonding, oscillator, SFP type) are answered by the test. Each ssmd runs in a network
// namespace of the test's own where its packet ports are veths named as on the card, below a
// card root of its own: a second card's root reaches the same parameter server through a link
// to its request socket. tshark records what crosses a port.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/capture.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/server.h"
#include "paramdb/testing/in_process_paramd.h"
#include "platform/codec.h"
#include "platform/fd.h"

namespace ssmd_test {

using paramdb::testing::InProcessParamd;

// The card's live rows, answered by the test.
constexpr InProcessParamd::Row kLiveRows[] = {
    {"istate_read_ioc_standby", 1006},
    {"istate_read_ptp_port", 1047},
    {"istate_read_oscillator_type", 2037},
    {"istate_read_sfp_type", 1172},
};
// An active card, ports not bonded, oscillator type 1, optical SFPs.
inline const std::map<int, std::string> kPlainCard = {{1006, "0"}, {1047, "2"}, {2037, "1"}, {1172, "2"}};

inline int run(const std::vector<std::string>& argv) { return kit::run_program(argv).exit_code; }

// One ESMC frame as tshark decodes it, with the frame's bytes.
struct Decoded {
  double time = 0;
  std::string source;
  std::map<std::string, std::string> fields;
  std::vector<std::uint8_t> bytes;
};

// The fields each frame is decoded into, in this order.
inline const std::vector<std::string> kEsmcFields = {"frame.time_epoch",
                                                     "eth.src",
                                                     "eth.dst",
                                                     "eth.type",
                                                     "slow.subtype",
                                                     "ossp.oui",
                                                     "ossp.itu.subtype",
                                                     "ossp.esmc.version",
                                                     "ossp.esmc.event_flag",
                                                     "ossp.esmc.tlv_type",
                                                     "ossp.esmc.tlv_length",
                                                     "ossp.esmc.tlv_ql_ssm",
                                                     "data.data"};

// tshark recording the ESMC frames that cross one interface of a namespace into a file. A frame
// a daemon of that namespace sends is recorded as it leaves, in the order sent; one that arrives
// over the veth is recorded as the veth hands it over, which on a loaded machine may reverse two
// frames sent a moment apart.
class EsmcCapture {
 public:
  EsmcCapture(std::string pcap, std::string log) : pcap_(std::move(pcap)), log_(std::move(log)) {}

  // Starts the capture; true once it captures. A summary line per frame (its time since the
  // epoch), flushed at once, shows its progress.
  bool start(const std::string& ns, const std::string& iface) {
    return tshark_.start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/tshark", "-n", "-l", "-P", "-t", "e", "-F",
                          "pcap", "-i", iface, "-f", "ether proto 0x8809", "-w", pcap_},
                         {}, log_) &&
           tshark_.wait_for_log("Capturing on", kit::kToolStartMs);
  }
  void stop() { tshark_.stop(); }
  std::string log() const { return tshark_.log(); }

  // ESMC frames captured so far.
  std::size_t captured() const {
    const std::string log = tshark_.log();
    std::size_t n = 0;
    for (std::size_t at = log.find(" ESMC "); at != std::string::npos; at = log.find(" ESMC ", at + 1)) {
      ++n;
    }
    return n;
  }
  // Summary lines of the capture so far from this source whose information ends with info (as
  // "Event:Information, QL-PRC"; "" for any). A frame counted here is in the capture file, and so
  // is every frame captured before it.
  std::size_t capturedFrom(const std::string& source, const std::string& info) const {
    std::istringstream lines(tshark_.log());
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line)) {
      if (line.find(source + " ") != std::string::npos && line.find(" ESMC ") != std::string::npos &&
          line.ends_with(info)) {
        ++n;
      }
    }
    return n;
  }
  // Frames captured so far that arrived after the given time (seconds since the epoch).
  std::size_t capturedSince(double time) const {
    std::istringstream lines(tshark_.log());
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line)) {
      std::istringstream cells(line);
      std::size_t number = 0;
      double at = 0;
      if (line.find(" ESMC ") != std::string::npos && cells >> number >> at && at > time) {
        ++n;
      }
    }
    return n;
  }
  // Ends the capture and decodes every frame recorded, in the file's order.
  std::vector<Decoded> decode() {
    tshark_.stop();
    std::vector<std::string> argv = {"/usr/bin/tshark", "-r", pcap_, "-T", "fields", "-E", "separator=|"};
    for (const std::string& f : kEsmcFields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    const auto decoded = kit::run_program(argv);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
    std::vector<Decoded> frames;
    std::istringstream lines(decoded.output);
    std::string line;
    const std::vector<std::vector<std::uint8_t>> raw = pcapFrames(pcap_);
    std::size_t index = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) {
        continue;
      }
      Decoded d;
      std::istringstream cells(line);
      std::string cell;
      for (const std::string& f : kEsmcFields) {
        std::getline(cells, cell, '|');
        d.fields[f] = cell;
      }
      d.time = std::stod(d.fields["frame.time_epoch"]);
      d.source = d.fields["eth.src"];
      if (index < raw.size()) {
        d.bytes = raw[index];
      }
      ++index;
      frames.push_back(std::move(d));
    }
    EXPECT_EQ(index, raw.size());
    return frames;
  }

 private:
  // The frames of a classic pcap file, each as captured.
  static std::vector<std::vector<std::uint8_t>> pcapFrames(const std::string& path) {
    const std::string file = kit::read_file(path);
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    std::vector<std::vector<std::uint8_t>> frames;
    if (file.size() < 24) {
      return frames;
    }
    // The file's byte order is that of its magic number.
    const bool little = data[0] == 0xD4;
    const auto u32 = [&](std::size_t at) {
      return little ? std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
                          std::uint32_t(data[at + 3]) << 24
                    : plat::get_be32(data + at);
    };
    std::size_t at = 24;
    while (at + 16 <= file.size()) {
      const std::uint32_t captured = u32(at + 8);
      at += 16;
      if (at + captured > file.size()) {
        break;
      }
      frames.emplace_back(data + at, data + at + captured);
      at += captured;
    }
    return frames;
  }

  std::string pcap_;
  std::string log_;
  kit::ChildProgram tshark_;
};

class SsmdE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(root_.ok());
    paramd_ = std::make_unique<InProcessParamd>(kLiveRows, std::span<const InProcessParamd::Row>{}, kPlainCard);
    ASSERT_TRUE(paramd_->started());
    tag_ = std::to_string(::getpid());
  }
  void TearDown() override {
    for (kit::ChildProgram& p : programs_) {
      p.stop();
    }
    for (EsmcCapture& c : captures_) {
      c.stop();
    }
    for (const std::string& ns : namespaces_) {
      (void)run({"ip", "netns", "del", ns});
    }
    paramd_.reset();
  }

  // Value lines "ID\tIND1\tIND2\tIND3\tVALUE\n" as the card's configuration.
  void configure(const std::string& lines) { EXPECT_EQ(paramd_->configure(lines), paramdb::kConfigLoaded); }
  void live(int id, const std::string& value) { paramd_->set_live(id, value); }

  // A namespace of this test ("se<pid><suffix>"), removed at the end.
  std::string netns(const std::string& suffix) {
    const std::string ns = "se" + tag_ + suffix;
    if (std::filesystem::exists("/run/netns/" + ns)) {
      (void)run({"ip", "netns", "del", ns});
    }
    EXPECT_EQ(run({"ip", "netns", "add", ns}), 0);
    namespaces_.push_back(ns);
    EXPECT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
    return ns;
  }
  // A veth pair between two namespaces, the same name on both sides, each end with its MAC.
  static void link(const std::string& name, const std::string& nsA, const std::string& macA, const std::string& nsB,
                   const std::string& macB) {
    ASSERT_EQ(run({"ip", "-n", nsA, "link", "add", name, "type", "veth", "peer", "name", name, "netns", nsB}), 0);
    ASSERT_EQ(run({"ip", "-n", nsA, "link", "set", name, "address", macA}), 0);
    ASSERT_EQ(run({"ip", "-n", nsB, "link", "set", name, "address", macB}), 0);
    ASSERT_EQ(run({"ip", "-n", nsA, "link", "set", name, "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", nsB, "link", "set", name, "up"}), 0);
  }

  // A second card root that reaches this test's parameter server.
  std::string secondRoot() {
    const std::string root = second_.path();
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_symlink(root_.path() + "/tmp/.paramd", root + "/tmp/.paramd");
    return root;
  }

  // ssmd in the namespace below the card root, its clock ten times faster.
  kit::ChildProgram& startSsmd(const std::string& ns, const std::string& root, const std::string& name,
                               const std::vector<std::string>& options = {"-f"},
                               const std::vector<std::string>& prefix = {}) {
    programs_.emplace_back();
    kit::ChildProgram& p = programs_.back();
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(kit::program("ssmd"));
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_TRUE(p.start(argv, {{"CARD_ROOT", root}, {"CARD_TIME_SCALE", "10"}}, root_.path() + "/" + name + ".log"));
    return p;
  }
  // True once the daemon below this root takes connections (its socket file appears before it
  // listens).
  static bool serving(const std::string& root) {
    const std::string path = root + "/tmp/.ssmd";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      return false;
    }
    path.copy(addr.sun_path, path.size());
    return kit::wait_until(
        [&] {
          const plat::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          return s && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        },
        30000);
  }

  // A capture of the ESMC frames crossing the interface of the namespace, started; it ends with
  // the test at the latest.
  EsmcCapture& startCapture(const std::string& ns, const std::string& iface) {
    const std::string name = root_.path() + "/" + ns + "-" + iface;
    EsmcCapture& capture = captures_.emplace_back(name + ".pcap", name + ".log");
    EXPECT_TRUE(capture.start(ns, iface)) << capture.log();
    return capture;
  }

  // zlib's CRC-32 of the first 60 bytes, least significant byte first, as a frame carries it.
  static std::vector<std::uint8_t> zlibCheck(const std::vector<std::uint8_t>& frame) {
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), frame.data(), 60);
    return {std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24)};
  }

  // One raw request to the management socket below a card root; the reply's bytes.
  static std::vector<std::uint8_t> request(const std::string& root, const std::vector<std::uint8_t>& bytes) {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/tmp/.ssmd", root.c_str());
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      return {0xEE};
    }
    std::vector<std::uint8_t> reply(16);
    const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), MSG_WAITALL);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
  }

  kit::ScopedCardRoot root_;
  kit::TempCardRoot second_;
  std::string tag_;
  std::vector<std::string> namespaces_;
  std::deque<kit::ChildProgram> programs_;
  std::deque<EsmcCapture> captures_;
  std::unique_ptr<InProcessParamd> paramd_;
};

}  // namespace ssmd_test
