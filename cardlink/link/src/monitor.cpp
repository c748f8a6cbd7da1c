/*
 * Tends both inter-card links once per tick. monitor_tick refreshes at intervals which cards are
 * present, derives from the role which end of each link this card is, and runs the server or
 * client monitor for each present far card. Both put their loss verdict through link_state_step,
 * which moves link bits, counters and alarms, and then rebuild the socket if needed. The server
 * end announces the IP set in keep-alives; the client end pings, and may step to another set while
 * the far end stays silent.
 */
#include "cardlink/monitor.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "cardlink/channels.h"
#include "link_internal.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"

namespace cardlink {
namespace {

using detail::log_line;

struct StepTexts {
  const char* resume;
  const char* lost_soon;
};
// clang-format off
constexpr StepTexts kStepTexts[2][2] = {
    // server end
    {{"CCOM::Eth0 Channel Monitor thread:: received a keep-live to resume connection soon!\n",
      "CCOM::Eth0 Channel Monitor thread:: may lost a connection soon! \n"},
     {"CCOM::Eth1 Channel Monitor thread:: received keep-live to resume connection soon!\n",
      "CCOM::Eth1 Channel Monitor thread:: may lost connection soon! \n"}},
    // client end
    {{"CCOM::Eth0 Channel Monitor thread:: receive keep-live to resume a connection soon!\n",
      "CCOM::Eth0 Channel Monitor thread:: may lost connection soon!\n"},
     {"CCOM::Eth1 Channel Monitor thread:: received a keep-live to resumt a connection soon! \n",
      "CCOM::Eth1 Channel Monitor thread:: may lost connection soon!\n"}},
};
// clang-format on

constexpr const char* kInterfaceDown[2] = {"CCOM: ETH0 interface is down", "CCOM: ETH1 interface is down"};

void set_up(CardLink& cl, int ch) { cl.state.ccom_set_link_bits(ch, link_restart_bit(ch), link_up_bit(ch)); }
void set_down(CardLink& cl, int ch) { cl.state.ccom_set_link_bits(ch, link_up_bit(ch), link_restart_bit(ch)); }

int recreate(CardLink& cl, int ch) {
  const int h = ccom_channel_init(cl, ch, cl.state.ccom_get_ip_set());
  cl.channels[ch].handle.store(h);
  return h;
}

// Re-creates the channel until a set-up succeeds, every wait_ms, with the then current IP set.
void recreate_until_up(CardLink& cl, int ch, int wait_ms) {
  int h = recreate(cl, ch);
  while (h < 0 && !cl.stopping.load()) {
    set_down(cl, ch);
    log_line(kInterfaceDown[ch]);
    h = recreate(cl, ch);
    plat::sleep_ms(wait_ms);
  }
}

// The restart budget's re-creation: shared by both links, one each.
void budget_restart(CardLink& cl, int ch) {
  recreate_until_up(cl, ch, 2000);
  --cl.restart_budget;
  plat::sleep_ms(200);
}

// One ping of the far end: whether it answered.
bool ping(CardLink& cl, int ch) {
  const sockaddr_in peer = cl.channels[ch].peer();
  char text[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  plat::CommandSpec cmd;
  // One request with a one second timeout bounds how long a silent peer holds up the monitor, and
  // -I ties the ping to this channel's interface.
  cmd.argv = {"ping", "-c", "1", "-W", "1", "-I", interface_name(ch), text};
  cmd.discard_output = true;
  const plat::CommandResult r = plat::run_command(cmd);
  return r.wait_status != -1 && r.exit_code == 0;
}

std::string peer_text(CardLink& cl, int ch) {
  const sockaddr_in peer = cl.channels[ch].peer();
  char text[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// The four cases of the link state step. on_lost_down runs in case 2 after the miss count (the
// client end's IP-set stepping); the case that ran is returned.
template <typename F>
int link_state_step(CardLink& cl, int ch, int role, bool lost, bool server, F on_lost_down) {
  const StepTexts& texts = kStepTexts[server ? 0 : 1][ch];
  // Up bit and lost flag pick the case: down and not lost is 1, down and lost 2, up and not lost
  // 3, up and lost 4.
  const bool up = cl.state.ccom_test_link_bits(ch, link_up_bit(ch)) != 0;
  if (!up && !lost) {
    if (!server && ch == 0) {
      plat::log_msg(plat::kLogLocal4Debug, "CCOM::Eth0 down, but change to connect, cmp_status=%d, eth0_sock=%d\n", 0,
                    cl.channels[0].handle.load());
    }
    set_up(cl, ch);
    log_line(texts.resume);
    cl.state.ccom_miss_reset(ch);
    cl.state.ccom_recovery_reset(ch);
    return 1;
  }
  if (!up && lost) {
    if (!server && ch == 0) {
      plat::log_msg(plat::kLogLocal4Debug, "CCOM::Eth0 down, cmp_status=%d, eth0_sock=%d\n", 1,
                    cl.channels[0].handle.load());
    }
    cl.state.ccom_miss_inc(ch);
    cl.state.ccom_recovery_reset(ch);
    if (cl.state.ccom_miss_over(ch)) {
      log_line(texts.lost_soon);
      cl.state.ccom_miss_reset(ch);
    }
    on_lost_down();
    return 2;
  }
  if (up && !lost) {
    cl.state.ccom_miss_reset(ch);
    cl.state.ccom_recovery_inc(ch);
    if (cl.state.ccom_recovery_over(ch)) {
      // The alarm is cleared only after enough good rounds in a row, and once per outage. Until
      // then alarm_raised stays set, so a link that drops again early raises no second alarm.
      if (cl.state.alarm_cleared[ch].load() == 0) {
        cl.state.ccom_link_alarm(cl.env.alarms, role, ch, 0);
        cl.state.alarm_cleared[ch].store(1);
      }
      cl.state.alarm_raised[ch].store(0);
      cl.state.ccom_recovery_reset(ch);
    }
    return 3;
  }
  // The restart bit set here makes the calling monitor rebuild the socket later in the same round.
  set_down(cl, ch);
  if (cl.state.alarm_raised[ch].load() == 0) {
    cl.state.alarm_raised[ch].store(1);
    cl.state.ccom_link_alarm(cl.env.alarms, role, ch, 1);
    cl.state.ccom_stat_count(ch, kStatAlarm);
  }
  cl.state.alarm_cleared[ch].store(0);
  cl.state.ccom_recovery_reset(ch);
  cl.state.ccom_miss_reset(ch);
  cl.state.ccom_miss_inc(ch);
  cl.state.ccom_stat_count(ch, kStatLinkLost);
  return 4;
}

}  // namespace

void step_ip_set(CardLink& cl, int channel) {
  cl.state.ccom_next_ip_set(channel);
  if (cl.state.ccom_get_ip_set() > 2) {
    cl.state.ccom_reset_ip_set();
  }
}

int server_channel_monitor(CardLink& cl, int ch, int role) {
  ch = ch == 0 ? 0 : 1;
  const bool lost = cl.state.ccom_server_link_lost(ch);
  link_state_step(cl, ch, role, lost, true, [] {});
  if (cl.state.ccom_test_link_bits(ch, link_restart_bit(ch)) != 0) {
    (void)recreate(cl, ch);
    // The call a keep-alive reply also makes, so the rebuilt channel starts as if the far end had
    // just answered.
    cl.state.ccom_mark_from_sent(ch);
    plat::sleep_ms(200);
  } else if (cl.restart_budget.load() > 0) {
    budget_restart(cl, ch);
  }
  const int fd = cl.channels[ch].handle.load();
  if (fd >= 0) {
    // Counted before the send, so a failed send is included. The ping's outcome is ignored at this
    // end.
    cl.state.ccom_stat_count(ch, kStatFrameSent);
    cl.state.ccom_stat_count(ch, kStatKeepAliveSent);
    (void)ping(cl, ch);
    if (channel_send(fd, cl.channels[ch].peer(), encode_keep_alive(cl.state.ccom_get_ip_set())) < 0) {
      log_line(ch == 0 ? "CCOM:: Eth0 Channel::Failed to send a keep-live packet!\n"
                       : "CCOM::Eth1 Channel::Failed to send a keep-live in socket\n");
      return -1;
    }
  }
  return 0;
}

void start_ip_lock(CardLink& cl, bool lost) {
  plat::log_msg(plat::kLogLocal4Debug, "CCOM::start_ip_lock, cmp_status=%d, eth0_sock=%d\n", lost ? 1 : 0,
                cl.channels[0].handle.load());
  int h = recreate(cl, 0);
  plat::log_msg(plat::kLogLocal4Debug, "********************Change ETH0 IP set, sock_id:%d \n", h);
  while (h < 0 && !cl.stopping.load()) {
    set_down(cl, 0);
    log_line(kInterfaceDown[0]);
    h = recreate(cl, 0);
    plat::sleep_ms(1000);
  }
  // The request stays set until the rebuild loop is over, then the hold-off takes over, so the
  // adopted set is kept from stepping for a while afterwards.
  cl.ip_lock_request.store(0);
  cl.lock_hold_off.store(kHoldOffTicks);
  // Does what an arriving keep-alive does, and clears both counters, so misses from the old set
  // are not carried over.
  cl.state.ccom_sent_from_mark(0);
  cl.state.ccom_miss_reset(0);
  cl.state.ccom_recovery_reset(0);
}

int client_channel_monitor(CardLink& cl, int ch, int role) {
  ch = ch == 0 ? 0 : 1;
  const bool lost = cl.state.ccom_client_link_lost(ch);
  if (ping(cl, ch)) {
    ++cl.ping_success[ch];
    cl.ping_failure[ch] = 0;
  } else {
    ++cl.ping_failure[ch];
    cl.ping_success[ch] = 0;
    plat::log_msg(plat::kLogLocal4Debug, ch == 0 ? "eth0, not reachable, %s" : "eth1, not reachable, %s",
                  peer_text(cl, ch).c_str());
    // The first few failures end the round here: no state change, no rebuild and no hold-off
    // countdown. Once the count reaches the limit, each further failure goes on to the state step.
    if (cl.ping_failure[ch].load() < kPingFailuresBeforeStep) {
      return 0;
    }
  }
  const int step = link_state_step(cl, ch, role, lost, false, [&] {
    // A set the management card announced must not be stepped away from while its request is
    // pending or the hold-off runs. A peer that answers the ping also keeps the set, as its
    // failure count is 0.
    if (cl.ip_lock_request.load() == 0 && cl.lock_hold_off.load() == 0) {
      if (ch == 0 && cl.ping_failure[0].load() != 0) {
        step_ip_set(cl, 0);
        plat::log_msg(plat::kLogLocal4Debug, "####Change IP Set: %x in client ETH0\n", cl.state.ccom_get_ip_set());
      } else if (ch == 1 && cl.ccom_imc_present() == 0 && cl.ping_failure[1].load() != 0) {
        // Channel 1 chooses a set only when the IMC is absent; with it present, channel 0 does the
        // stepping.
        step_ip_set(cl, 1);
        plat::log_msg(plat::kLogLocal4Debug, "!!!!!Change IP Set: %x in client ETH1\n", cl.state.ccom_get_ip_set());
      }
      cl.state.ccom_sent_from_mark(ch);
    } else {
      plat::log_msg(plat::kLogLocal4Debug,
                    ch == 0 ? "!!!!!, Get IP and locked SET:%x in client ETH0\n"
                            : "$$$$$Get new IP lock at: %x in client ETH1\n",
                    cl.state.ccom_get_ip_set());
    }
  });
  if (step == 4 && ch == 1) {
    const int fd = cl.channels[1].handle.exchange(-1);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  if (ch == 0) {
    // At most one rebuild branch runs per round: a lock request comes before the restart bit, and
    // the shared budget is spent only when neither is set.
    if (cl.ip_lock_request.load() != 0) {
      start_ip_lock(cl, lost);
    } else if (cl.state.ccom_test_link_bits(0, kEth0Restart) != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "!!->ETH0 Need to restart:%x\n", cl.state.status_bits(0));
      (void)recreate(cl, 0);
    } else if (cl.restart_budget.load() > 0) {
      budget_restart(cl, 0);
    }
    if (cl.lock_hold_off.load() != 0) {
      --cl.lock_hold_off;
    }
  } else {
    if (cl.state.ccom_test_link_bits(1, kEth1Restart) != 0) {
      (void)recreate(cl, 1);
    } else if (cl.restart_budget.load() > 0) {
      budget_restart(cl, 1);
    }
  }
  return 0;
}

int ccom_read_card_presence(CardLink& cl, Presence& p) {
  if (cl.env.presence != nullptr) {
    return cl.env.presence->read(p);
  }
  if (cl.env.card.card_name() == "IMC") {
    // Success with p untouched, so monitor_tick stores back the values it put in.
    return 0;
  }
  std::uint32_t status = 0;
  if (!cl.env.card.status_word(status)) {
    log_line("Failed to open fpga_pci device");
    p.ioc1 = 0;
    p.ioc2 = 0;
    return -1;
  }
  // The other I/O card counts as present only with both the status bit and an eth1 link. For
  // example, 0x280 with the link up gives ioc1 1, ioc2 1 and, as bit 0x10000000 is clear, imc 1.
  const bool peer = (status & 0x80) != 0 && cl.env.card.link_state("eth1") == 1;
  if ((status & 0x200) == 0) {
    p.ioc1 = 1;
    p.ioc2 = peer ? 1 : 0;
  } else {
    p.ioc1 = peer ? 1 : 0;
    p.ioc2 = 1;
  }
  p.imc = (status & 0x10000000) != 0 ? 0 : 1;
  return 0;
}

int ccom_read_card_id(CardLink& cl, int card_id) {
  if (cl.env.card.card_name() != "IOC") {
    return 0;
  }
  std::uint32_t status = 0;
  if (!cl.env.card.status_word(status)) {
    log_line("Failed to open fpga_pci device");
    return card_id;
  }
  return (status & 0x200) != 0 ? 2 : 1;
}

void monitor_tick(CardLink& cl, int& tick_count, long ticks) {
  // The read falls on every kTicksPerPresenceRead-th call: with a value of 3, calls move the count
  // from 0 to 1 to 2, and the third reads and resets it.
  if (tick_count < kTicksPerPresenceRead - 1) {
    ++tick_count;
  } else {
    tick_count = 0;
    Presence p{cl.imc_present.load(), cl.ioc1_present.load(), cl.ioc2_present.load()};
    // A failed read is dropped, zeros included, and the last known presence stays.
    if (ccom_read_card_presence(cl, p) == 0) {
      cl.imc_present.store(p.imc);
      cl.ioc1_present.store(p.ioc1);
      cl.ioc2_present.store(p.ioc2);
    }
  }
  const int role = cl.role.load();
  // The far card of each channel and whether this end is the client end.
  struct Link {
    int far_present;
    bool client;
  };
  Link links[2] = {};
  switch (role) {
    case 0:
      links[0] = {cl.ioc1_present.load(), false};
      links[1] = {cl.ioc2_present.load(), false};
      break;
    case 1:
      links[0] = {cl.imc_present.load(), true};
      links[1] = {cl.ioc2_present.load(), false};
      break;
    // Any other role is handled as role 2, the client on both links; IOC1 serves eth1, so each
    // link has one client end.
    default:
      links[0] = {cl.imc_present.load(), true};
      links[1] = {cl.ioc1_present.load(), true};
      break;
  }
  for (int ch = 0; ch < 2; ++ch) {
    if (links[ch].far_present != 0) {
      cl.absent_cleared[ch].store(0);
      if (links[ch].client) {
        cl.state.ccom_stat_count(ch, kStatClientTick);
        (void)client_channel_monitor(cl, ch, role);
      } else {
        (void)server_channel_monitor(cl, ch, role);
      }
    } else if (cl.absent_cleared[ch].load() == 0) {
      // Latched so the alarm is cleared once per absence; a round with the card present rearms it.
      cl.absent_cleared[ch].store(1);
      cl.state.ccom_link_alarm(cl.env.alarms, role, ch, 0);
    }
  }
  if ((role == 1 || role == 2) && ticks < kStartupAlarmClearTicks) {
    for (int ch = 0; ch < 2; ++ch) {
      // Repeated each tick of the start-up period, but an alarm this run has raised is left
      // standing.
      if (cl.state.alarm_raised[ch].load() == 0) {
        cl.state.ccom_link_alarm(cl.env.alarms, role, ch, 0);
      }
    }
  }
}

}  // namespace cardlink
