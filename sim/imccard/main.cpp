// imccard: the management card of a simulated chassis, for scripts/card-sim --net and tests.
//
//   imccard [-d] [-f] IP_SET [IOCS [PARAMS]]
//   imccard [-d] [-f] nolink [IOCS [PARAMS]]
//
// Runs the card-communication daemon in the management card's role (card name "IMC") on the
// IP set given, with the I/O cards named in IOCS present ("12" both, the default; "1" or "2"
// one of them; "0" none): the management card has no FPGA presence bits, so the simulation
// says which cards are in the chassis. Beside it a stand-in of the management card's parameter
// daemon answers the parameter requests that the I/O cards forward to it (daemon id 3): a GET
// with the value "0", a SET as done, each sent back to the asking card's reply socket
// (daemon id 6) through this card's daemon. PARAMS "none" leaves the management card's
// "/tmp/.paramd" to the caller (a test that plays that daemon itself); "answer" is the default.
// The management card's clock daemon (daemon id 7) is a scripted stand-in (clock_daemon.h).
// "nolink" in place of the IP set runs the two stand-ins without a card-communication daemon of
// this card's own, for a caller whose fake daemon (tests/fakes/cardlinkd) carries the messages
// between the cards: a card simulated without networks of its own still has its management card.
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "cardlink/daemon.h"
#include "cardlink/real_env.h"
#include "clock_daemon.h"
#include "korv_ccom.h"
#include "paramdb/packet.h"
#include "platform/unix_socket.h"

namespace {

class ImcCard : public cardlink::CardSource, public cardlink::ParamSource, public cardlink::PresenceSource {
 public:
  ImcCard(std::string ip_set, std::string iocs) : ip_set_(std::move(ip_set)), iocs_(std::move(iocs)) {}

  std::string card_name() override { return "IMC"; }
  bool status_word(std::uint32_t&) override { return false; }
  int link_state(const char* ifname) override { return cardlink::ccom_get_link_state(ifname); }

  int get(int id, int, int, int, std::string& value, bool) override {
    if (id != cardlink::kIpSetParam) {
      return -1;
    }
    value = ip_set_;
    return 0;
  }

  const std::string& iocs() const { return iocs_; }

  int read(cardlink::Presence& p) override {
    p.imc = 1;
    p.ioc1 = iocs_.find('1') != std::string::npos ? 1 : 0;
    p.ioc2 = iocs_.find('2') != std::string::npos ? 1 : 0;
    return 0;
  }

 private:
  std::string ip_set_;
  std::string iocs_;
};

// The management card's parameter daemon, as far as the I/O cards see it.
void serve_parameters(plat::UniqueFd listener) {
  for (;;) {
    plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn) {
      continue;
    }
    std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
    const ssize_t n = plat::recv_some(conn.get(), buf, 2000);
    paramdb::ParamPacket p;
    if (n <= 0 || paramdb::decode_param_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                                               p) != paramdb::ParamDecode::kOk) {
      continue;
    }
    paramdb::ParamPacket reply = p;
    reply.route = paramdb::kRouteImc;
    reply.status = paramdb::kParamStatusOk;
    if (p.command == paramdb::GET_PARAM) {
      reply.command = paramdb::GET_PARAM_RESP;
      paramdb::set_text_reply_value(reply, "0");
    } else if (p.command == paramdb::SET_PARAM) {
      reply.command = paramdb::SET_PARAM_RESP;
      reply.value_len = 0;
    } else {
      continue;
    }
    std::array<std::uint8_t, paramdb::kParamPacketMax> out{};
    const std::size_t len = paramdb::encode_param_packet(reply, out);
    std::uint8_t result = 0;
    (void)ccom_forward(static_cast<std::uint8_t>(p.sender_slot + 1), CCOM_DAEMON_PARAMD_REPLY, out.data(),
                       static_cast<int>(len), &result);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = cardlink::positional_args(argc, argv);
  if (args.empty()) {
    std::printf("Usage : %s IP_SET [IOCS [PARAMS]]\n", argv[0]);
    return 0;
  }
  ImcCard card(args[0], args.size() > 1 ? args[1] : "12");
  const bool answer_params = args.size() < 3 || args[2] != "none";
  plat::DaemonSpec dspec = cardlink::cardlinkd_daemon_spec();
  dspec.name = "imccard";
  const bool own_link = args[0] != "nolink";
  return plat::run_daemon(dspec, argc, argv, [&](plat::Daemon& d) {
    if (answer_params) {
      plat::UniqueFd listener = plat::unix_listen("/tmp/.paramd", 20, 0660);
      if (listener) {
        std::thread(serve_parameters, std::move(listener)).detach();
      }
    }
    plat::UniqueFd clock = plat::unix_listen(imccard::kClockSocketPath, 5, 0660);
    if (clock) {
      std::thread(imccard::serve_clock, std::move(clock), card.iocs()).detach();
    }
    if (!own_link) {
      (void)d.stop_on_signal(SIGTERM);
      (void)d.stop_on_signal(SIGINT);
      (void)d.wait_for_stop();
      return 0;
    }
    cardlink::CardLinkEnv env{card, card, svc::libraryAlarmSink(), &card};
    cardlink::CardLink cl(env);
    return cardlink::run_cardlinkd(d, cl, cardlink::CardLinkArgs{0, 1});
  });
}
