// The management card's GETs of "PTP Status" and "PTP Clients" answered by paramd's reads from a
// running ucgm6 with a client that negotiated its leases over UDP/IPv6.
#include <sys/stat.h>

#include <cstring>

#include "korv_ptp.h"
#include "paramdb/status_reports.h"
#include "ucgm6_fixture.h"

namespace {

using namespace ucgm6_test;

class Ucgm6StatusReportsTest : public Ucgm6Test {
 protected:
  // The reading card: IOC1, no card redundancy, port 0 running PTP with its IP state on.
  void SetUp() override {
    Ucgm6Test::SetUp();
    if (IsSkipped()) {
      return;
    }
    reads_.state.own_slot = 0;
    set(1049, 0, 0);
    set(1050, 0, 0);
    set(1075, 0, 0);
    set(1011, 0, 1);
    ASSERT_EQ(paramdb::register_status_reports(reads_, reports_), 0);
  }
  void set(std::uint16_t id, std::uint16_t ind2, std::uint8_t v) {
    *paramdb::param_element_as<std::uint8_t>(reads_, id, 0, ind2, 0) = v;
  }
  // A report GET of card 0, port 0: the file's text, or "<result>".
  std::string report(std::uint16_t id, std::string* path) {
    char out[paramdb::kParamGetterOutSize] = {};
    const int r = paramdb::run_param_getter(reads_, *paramdb::find_param(id), 0, 0, 0, out);
    *path = out;
    if (r != 0) {
      return "<" + std::to_string(r) + ">";
    }
    std::ifstream in(root_.path() + out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  paramdb::Database reads_;
  paramdb::StatusReports reports_;
};

TEST_F(Ucgm6StatusReportsTest, PtpStatusAndClientListOfNegotiatedClients) {
  const std::string far = farClient();
  ASSERT_FALSE(far.empty());
  configure("");
  start("ucgm6", {"-d"});
  ASSERT_TRUE(serving("Dispatcher is ready")) << log();
  ASSERT_TRUE(kit::wait_until([] { return PTP_getPtpDaemonStatus(2) == 0; }, 30000)) << log();

  // Two clients ask for Announce and Sync, sent again until both are granted (the far end's link
  // may still be coming up).
  const plat::UniqueFd sock = kit::bound_udp6_socket_in(far, "fd00::222", 320);
  ASSERT_TRUE(sock);
  ptpgm::testing::ClientSignaling m;
  const std::uint8_t identity[8] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  std::memcpy(m.identity.data(), identity, 8);
  m.sequenceId = 1;
  m.tlvs = {ptpgm::testing::requestTlv(11, 1, 60), ptpgm::testing::requestTlv(0, -3, 120)};
  const std::vector<std::uint8_t> request = m.bytes();

  std::string path;
  std::string clients;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        send_to_grandmaster(sock.get(), request);
        clients = report(1061, &path);
        return clients.find("-3   none") != std::string::npos;
      },
      20000))
      << clients << log();
  EXPECT_EQ(path, "/tmp/.ioc1_port1_ptp_clients");
  EXPECT_EQ(clients,
            "1     fd00::222                                 0     0   00:11:22:FF:FE:33:44:55  D    1    -3   none\n");

  EXPECT_EQ(report(1019, &path),
            "Port enabled:\t\tyes\n"
            "Clock Id:\t\t02:11:22:FF:FE:33:44:55, 1\n"
            "Profile:\t\ttelecom-2008\n"
            "Port state:\t\tmaster\n"
            "Clock class:\t\t248\n"
            "Clock accuracy:\t\tunknown\n"
            "Timescale:\t\tARB\n"
            "Num clients:\t\t1\n"
            "Client load:\t\t1%\n")
      << log();
  EXPECT_EQ(path, "/tmp/.ioc1_port1_ptp_status0");
  EXPECT_EQ(stop_after_handler(), 0) << log();
}

}  // namespace
