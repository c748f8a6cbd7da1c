/*
 * Brings the card link daemon up and runs its threads until a stop is requested. run_cardlinkd
 * settles the role, IP set and card presence, opens the queues and prepares the interfaces, and
 * only then starts the threads, which rely on all of these. The threads share one CardLink:
 * receive threads store the channel sockets in atomic handles, and the monitor waits for one of
 * them before it ticks. Every thread loop polls running(), so shutdown is cooperative and takes
 * effect between passes.
 */
#include "cardlink/daemon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cardlink/channels.h"
#include "cardlink/dispatch.h"
#include "cardlink/monitor.h"
#include "cardlink/probe.h"
#include "cardlink/service.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace cardlink {
namespace {

void log_line(const char* text) { plat::log_text(plat::kLogLocal4Debug, text); }

// Flushed at once, so the text is not left in a buffer when stdout is a file or pipe.
void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Copies the daemon's stop request into cl.stopping and never clears it, so a stop from either
// source ends all loops.
bool running(plat::Daemon& d, CardLink& cl) {
  if (d.stop_requested()) {
    cl.stopping.store(true);
  }
  return !cl.stopping.load();
}

// One open channel is enough to begin; the wait goes on only while both handles are negative.
void monitor_thread(plat::Daemon& d, CardLink& cl) {
  // ccom_wait_channels: the monitors start once a channel has a socket.
  while (running(d, cl) && cl.channels[0].handle.load() < 0 && cl.channels[1].handle.load() < 0) {
    log_line("CCOM: mointor waits the initiail connections from Eth0 or Eth1 ");
    plat::sleep_ms(2000);
  }
  // Kept outside the loop so the counts carry over from tick to tick. The period is one second
  // plus the time the tick itself takes.
  int tick_count = 0;
  for (long ticks = 0; running(d, cl); ++ticks) {
    monitor_tick(cl, tick_count, ticks);
    plat::sleep_ms(1000);
  }
}

void service_thread(plat::Daemon& d, CardLink& cl) {
  plat::UniqueFd listener(ccom_open_service_socket());
  if (!listener) {
    log_line("Failed to create socket");
    plat::exit_process(1);
    return;
  }
  // Declared after listener and so destroyed before it, while the watched descriptor is still
  // open.
  plat::EventLoop loop;
  // One connection at a time: accepted, read, answered and closed before the next.
  loop.watch(listener.get(), EPOLLIN, [&](std::uint32_t) {
    plat::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      log_line("CCOM::Unable to accept incoming connection for service");
      return;
    }
    ccom_serve_connection(cl, std::move(conn));
  });
  // The short wait lets the loop notice a stop even when no client connects.
  while (running(d, cl)) {
    loop.run_once(200);
  }
}

constexpr const char* kChannelDown[2] = {"CCOM::Eth0 channel::Channel socket down",
                                         "CCOM::Eth1 channel::Channel socket down"};
constexpr const char* kInterfaceDown[2] = {"CCOM: ETH0 interface is down", "CCOM: ETH1 interface is down"};

void rx_thread(plat::Daemon& d, CardLink& cl, int ch) {
  CardLinkChannel& c = cl.channels[ch];
  // The IP set is read again for each attempt, because it may have been stepped since the last
  // one.
  int h = ccom_channel_init(cl, ch, cl.state.ccom_get_ip_set());
  c.handle.store(h);
  while (h < 0 && running(d, cl)) {
    // Clears the up bit and sets the restart bit, so the shared state shows this channel as down
    // while the retries go on.
    cl.state.ccom_set_link_bits(ch, link_up_bit(ch), link_restart_bit(ch));
    log_line(kInterfaceDown[ch]);
    h = ccom_channel_init(cl, ch, cl.state.ccom_get_ip_set());
    c.handle.store(h);
    plat::sleep_ms(2000);
  }
  std::array<std::uint8_t, kDatagramMax> buf{};
  while (running(d, cl)) {
    // Loaded on each pass, so a handle stored by another thread takes effect with the next
    // datagram.
    const int fd = c.handle.load();
    if (fd < 0) {
      log_line(kChannelDown[ch]);
      plat::sleep_ms(ch == 0 ? 20 : 200);
      continue;
    }
    // Clears what a longer earlier datagram left behind the end of a shorter one.
    buf.fill(0);
    std::size_t len = 0;
    const sockaddr_in from = channel_recv(fd, buf, len);
    // Nothing was received; the pause keeps a failing or empty read from spinning.
    if (len == 0) {
      plat::sleep_ms(3);
      continue;
    }
    if (!from_peer(from, c)) {
      // Only the far end of the link speaks on it.
      if (c.foreign++ == 0) {
        plat::log_msg(plat::kLogLocal4Debug, "CCOM::Eth%d channel::Dropped a datagram from another sender", ch);
      }
      continue;
    }
    cl.state.ccom_stat_count(ch, kStatDatagramRcv);
    ccom_channel_dispatch(cl, ch, fd, std::span<const std::uint8_t>(buf.data(), len));
  }
}

// Each queue has its own thread, so a slow receiver on one does not hold up the other.
void delivery_thread(plat::Daemon& d, CardLink& cl, QueueId q) {
  while (running(d, cl)) {
    (void)cl.queues.deliver_one(q, 200);
  }
}

// Slots 0 and 1 are probes 1 and 2 of channel 0, slots 2 and 3 the same probes of channel 1: slot
// 3 gives 3 / 2 = 1 and 3 % 2 + 1 = 2.
void probe_rx_thread(plat::Daemon& d, CardLink& cl, int slot) {
  const int ch = slot / 2;
  const int probe = slot % 2 + 1;
  while (running(d, cl) && cl.probes[slot].handle.load() < 0) {
    log_line(slot == 3 ? "CCOM: ETH1 probe socket is not initialized yet!"
                       : "CCOM: ETH0 probe socket is not initialized yet!");
    (void)(ch == 0 ? probe_eth0_channel_init(cl, cl.state.ccom_get_ip_set(), probe)
                   : probe_eth1_channel_init(cl, cl.state.ccom_get_ip_set(), probe));
    plat::sleep_ms(100);
  }
  while (running(d, cl)) {
    probe_rx_pass(cl, slot);
  }
}

void probe_accept_thread(plat::Daemon& d, CardLink& cl, int probe) {
  // Lives outside the loop so that it lasts from one pass to the next.
  plat::UniqueFd listener;
  while (running(d, cl)) {
    probe_accept_pass(cl, probe, listener);
  }
}

}  // namespace

std::vector<std::string> positional_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    // Anything with a leading dash counts as an option, so a negative number is dropped too.
    if (argv[i][0] != '-') {
      out.emplace_back(argv[i]);
    }
  }
  return out;
}

// Leaves out untouched on failure. Arguments "1 0" give imc_flag 0, but "1 0 x" keep the default
// 1, since only a count of exactly two reads the flag. Text that is no number becomes 0 through
// atoi.
bool parse_cardlink_args(const std::vector<std::string>& positional, CardLinkArgs& out) {
  if (positional.empty()) {
    return false;
  }
  CardLinkArgs a;
  a.card_id = std::atoi(positional[0].c_str());
  if (positional.size() == 2) {
    a.imc_flag = std::atoi(positional[1].c_str());
  }
  out = a;
  return true;
}

plat::DaemonSpec cardlinkd_daemon_spec() {
  plat::DaemonSpec dspec;
  dspec.name = "cardlinkd";
  dspec.debug_banner = "Running in foreground ... \n";
  dspec.foreground_banner = "Running in foreground ... \n";
  dspec.daemonize_failure = {"Unable to start daemon", "", 0};
  return dspec;
}

// Blocks the caller for about 10 seconds with an answer and 11 without, besides the request
// itself.
void read_start_ip_set(CardLink& cl) {
  std::string value;
  const bool got = cl.env.params.get(kIpSetParam, 0, 0, 0, value, svc::kNormalPriority) == 0;
  if (got) {
    plat::log_msg(plat::kLogLocal4Debug, "ISTATE_IOC_INTRA_COMM, ok, i=%d", 0);
  } else {
    plat::sleep_ms(1000);
  }
  plat::sleep_ms(10000);
  if (got) {
    cl.state.ccom_set_ip_set(std::atoi(value.c_str()));
  } else {
    cl.state.ccom_set_ip_set(1);
    plat::log_msg(plat::kLogLocal4Debug, "ISTATE_Ixx_INTRA_COMM, default, use %d", 1);
  }
}

// The && chain stops at the first thread that fails, leaving the earlier ones running for the
// caller to stop and join. The lambdas hold d and cl by reference, so both must outlive the
// threads; channel and slot numbers are literals because a captured local would be gone by then.
bool start_cardlink_threads(plat::Daemon& d, CardLink& cl) {
  bool ok = d.start_thread("ccom_monitor", kThreadPriority, [&] { monitor_thread(d, cl); }) &&
            d.start_thread("ccom_service", kThreadPriority, [&] { service_thread(d, cl); }) &&
            d.start_thread("ccom_eth0_rx", kThreadPriority, [&] { rx_thread(d, cl, 0); }) &&
            d.start_thread("ccom_eth1_rx", kThreadPriority, [&] { rx_thread(d, cl, 1); }) &&
            d.start_thread("ccom_istate", kThreadPriority, [&] { delivery_thread(d, cl, QueueId::kIstate); }) &&
            d.start_thread("ccom_others", kThreadPriority, [&] { delivery_thread(d, cl, QueueId::kOthers); });
  if (!ok) {
    return false;
  }
  plat::sleep_ms(1000);
  if (cl.role.load() != 0) {
    return true;
  }
  ok = d.start_thread("ccom_probe_rx0", kThreadPriority, [&] { probe_rx_thread(d, cl, 0); }) &&
       d.start_thread("ccom_probe_rx1", kThreadPriority, [&] { probe_rx_thread(d, cl, 1); });
  plat::sleep_ms(1000);
  ok = ok && d.start_thread("ccom_probe_rx2", kThreadPriority, [&] { probe_rx_thread(d, cl, 2); }) &&
       d.start_thread("ccom_probe_rx3", kThreadPriority, [&] { probe_rx_thread(d, cl, 3); });
  plat::sleep_ms(1000);
  return ok && d.start_thread("ccom_probe_accept1", kThreadPriority, [&] { probe_accept_thread(d, cl, 1); }) &&
         d.start_thread("ccom_probe_accept2", kThreadPriority, [&] { probe_accept_thread(d, cl, 2); });
}

int run_cardlinkd(plat::Daemon& d, CardLink& cl, const CardLinkArgs& args) {
  // Stored first because it seeds the presence record below.
  cl.imc_present.store(args.imc_flag);
  // The role must be known before the interfaces are set up and the threads chosen.
  cl.role.store(ccom_read_card_id(cl, args.card_id));
  read_start_ip_set(cl);

  Presence p{cl.imc_present.load(), 0, 0};
  if (ccom_read_card_presence(cl, p) != 0) {
    print_line("Can not read FPGA, FPGA opening error  \n");
    return 0;
  }
  cl.imc_present.store(p.imc);
  cl.ioc1_present.store(p.ioc1);
  cl.ioc2_present.store(p.ioc2);
  // A missing I/O card is only reported; start-up goes on.
  if (p.ioc1 == 0) {
    print_line("IOC1 is not exist..................!\n");
  }
  if (p.ioc2 == 0) {
    print_line("IOC2 is not exist..................!\n");
  }
  if (cl.queues.ccom_open_queues() != 0) {
    print_line("Can not open a message Istate or Others queue!\n");
    return 0;
  }
  if (channel_interface_init(cl.role.load()) != 0) {
    print_line("Intra ethernet HW address initialization failed!\n");
    return 0;
  }
  (void)plat::set_current_priority(kThreadPriority, "cardlinkd");
  if (!start_cardlink_threads(d, cl)) {
    // Without this the threads already started would keep looping and the join below would not
    // return.
    cl.stopping.store(true);
  }
  d.join_threads();
  return 0;
}

}  // namespace cardlink
