// What the card-sim tests read from the real peers beside the card: chronyd's configuration and
// its measurements of a server, tshark's decoding of a capture, and the lines the management
// card's probe channel hands its reader.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace card_sim_test {

// A folder only root may enter (chronyd refuses others for its sockets), holding chrony.conf:
// these lines, then no command port, the command socket, pid file and log folder inside it.
// The configuration file's path.
inline std::string write_chrony_config(const std::string& dir, const std::string& lines) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string cfg = dir + "/chrony.conf";
  std::ofstream(cfg) << lines << "cmdport 0\nbindcmdaddress " << dir << "/chronyd.sock\npidfile " << dir
                     << "/chronyd.pid\nlogdir " << dir << "\n";
  return cfg;
}

// One row of chronyd's measurements.log ("log measurements"): Date Time IP L St 123 567 ABCD LP RP
// Score Offset PeerDelay PeerDisp RootDelay RootDisp Refid ...
struct ChronyMeasurement {
  std::string line;
  std::string leap;  // "N": no leap second
  std::string stratum;
  std::string tests123;  // "111": the packet tests 1-3 passed
  std::string tests567;
  std::string refid;    // hexadecimal, "47505300" for "GPS"
  double offset_s = 0;  // the server's offset from the client's clock
  double delay_s = 0;   // the exchange's round trip less the server's time (PeerDelay)
};

// The rows of measurements.log about this server.
inline std::vector<ChronyMeasurement> chrony_measurements(const std::string& log, const std::string& server) {
  std::vector<ChronyMeasurement> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
      f.push_back(w);
    }
    if (f.size() < 17 || f[2] != server) {
      continue;
    }
    out.push_back({line, f[3], f[4], f[5], f[6], f[16], std::stod(f[11]), std::stod(f[12])});
  }
  return out;
}

// The frames of the capture that match the display filter, one vector of the fields' values each
// (several occurrences of a field joined by ","), IPv4 and UDP checksums checked.
inline std::vector<std::vector<std::string>> decoded(const std::string& capture, const std::string& filter,
                                                     const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {kit::find_program("tshark"),
                                   "-n",
                                   "-r",
                                   capture,
                                   "-o",
                                   "ip.check_checksum:TRUE",
                                   "-o",
                                   "udp.check_checksum:TRUE",
                                   "-Y",
                                   filter,
                                   "-T",
                                   "fields",
                                   "-E",
                                   "separator=|",
                                   "-E",
                                   "occurrence=a",
                                   "-E",
                                   "aggregator=,"};
  for (const std::string& f : fields) {
    argv.insert(argv.end(), {"-e", f});
  }
  // tshark loads its dissectors before it reads a frame: seconds, many more on a loaded machine.
  // A decode cut short by the time-out would pass for a capture without these frames. (A capture
  // still being written may end within a frame, which tshark reads as an error after the frames
  // before it: its exit status is not the test.)
  const plat::CommandResult r = kit::run_program(argv, {}, {}, 2 * kit::kToolStartMs);
  EXPECT_NE(r.exit_code, -1) << "tshark did not finish decoding " << capture;
  std::vector<std::vector<std::string>> frames;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> values;
    std::istringstream in(line);
    for (std::string v; std::getline(in, v, '|');) {
      values.push_back(v);
    }
    values.resize(fields.size());
    frames.push_back(values);
  }
  return frames;
}

// tshark capturing PTP over UDP (ports 319 and 320) on the client's interface ioc1e2 of the
// namespace lan_ns into the file `capture`, its messages in `log`: true once the capture is live,
// which a broadcast datagram of the IPv4 client subnet 192.168.1.0/24 to port 320 shows (it needs
// no ARP, whatever the card's state).
inline bool start_client_capture_v4(kit::ChildProgram& tshark, const std::string& lan_ns, const std::string& capture,
                                    const std::string& log) {
  if (!tshark.start({kit::find_program("ip"), "netns", "exec", lan_ns, kit::find_program("tshark"), "-n", "-i",
                     "ioc1e2", "-f", "udp port 319 or udp port 320", "-w", capture},
                    {}, log)) {
    return false;
  }
  plat::UniqueFd poker;
  if (!kit::in_netns(lan_ns, [&] { poker = plat::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }) ||
      !poker) {
    return false;
  }
  const int on = 1;
  (void)::setsockopt(poker.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in subnet{};
  subnet.sin_family = AF_INET;
  subnet.sin_port = htons(320);
  ::inet_pton(AF_INET, "192.168.1.255", &subnet.sin_addr);
  return kit::wait_capture_live(capture, [&] {
    (void)::sendto(poker.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&subnet), sizeof subnet);
  });
}

// The first frames of a decoded list, one line each, and how many there were.
inline std::string summary(const std::vector<std::vector<std::string>>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size() && i < 20; ++i) {
    for (const std::string& v : frames[i]) {
      out += v + "|";
    }
    out += "\n";
  }
  return out + std::to_string(frames.size()) + " frames\n";
}

// The lines of probe channel 1 the management card (below imc_root) hands its reader, as
// cardlinktest's "a" reads them, added to `lines` until `enough(lines)` says so or timeout_ms
// have passed. Each record is one line sent with its NUL; a block of the channel may end within a
// record, whose rest comes with the next (kept in `pending` for the next call).
// The reader's call gives up after 5 s without a line and closes its connection, which the
// card's daemon notices only when its next write there fails, losing that line: a call that gives
// up therefore disables the channel, which closes the connection on the daemon's side too, so that
// the next line waits for the reader's next connection.
template <typename Enough>
bool read_probe_lines(const std::string& imc_root, std::vector<std::string>& lines, std::string& pending,
                      const Enough& enough, int timeout_ms) {
  plat::set_card_root(imc_root);
  const bool done = kit::wait_until(
      [&] {
        std::array<char, CCOM_PROBE_BLOCK_SIZE> block{};
        std::int32_t length = 0;
        const int rc = ccom_get_probe_data(1, block.data(), &length);
        if (rc != 0) {
          (void)ccom_probe_disable(1);
          pending.clear();  // the rest of a cut record went with the connection
        } else if (length > 0) {
          pending.append(block.data(), static_cast<std::size_t>(length));
          for (std::size_t end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
            if (end > 0) {
              lines.push_back(pending.substr(0, end));
            }
            pending.erase(0, end + 1);
          }
        }
        return enough(lines);
      },
      timeout_ms);
  plat::set_card_root("");
  return done;
}

// Ends the reading of probe channel 1 on the management card below imc_root (a test's teardown).
inline void disable_probe_channel(const std::string& imc_root) {
  plat::set_card_root(imc_root);
  (void)ccom_probe_disable(1);
  plat::set_card_root("");
}

}  // namespace card_sim_test
