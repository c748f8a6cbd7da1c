// The management requests as the IPv4 grandmaster answers them, with its start-up's interface
// table (10.0.0.1/24 on eth2, no VLANs) behind the request server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "ptpgm/client_list.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/testing/ipv4_startup_rig.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

using testing::Ipv4StartupRig;

// The result is what the server's handle() returned: 1 where a reply was written, 0 where there is
// none. In the rows below, status 1 is an accepted request, 2 a refused value and 3 a request that
// does not take this action.
struct Answer {
  int result = 0;
  std::uint16_t status = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kMgmtPayloadMax> payload{};
};

class Ipv4MgmtRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs the start-up's reading of the parameters first, because the server is given this
    // start-up below. If it fails, the test ends here.
    ASSERT_EQ(rig.startup->PreParam(), 0);
    // No dispatcher runs here: the engine is taken as stopped, so that settings are stored at once
    // and an accepted client's command line is not queued (nothing would build the client list
    // the handler waits for).
    rig.api->running = 0;
    MgmtLinks links;
    links.startup = rig.startup.get();
    links.params = &rig.params;
    links.links = &rig.links;
    server = std::make_unique<MgmtServer>(*rig.api, clients, links);
  }
  // Writes a request, passes it to the server and reads the reply from the same buffer. The header
  // is four big-endian 16-bit numbers: id, action, status (0 in a request) and payload length. A
  // non-zero `sent` replaces the length passed to the server, while the header still states the
  // full payload.
  Answer request(std::uint16_t id, std::uint16_t action, const std::vector<std::uint8_t>& payload,
                 std::size_t sent = 0) {
    std::array<std::uint8_t, kMgmtPacketMax> buf{};
    plat::BeWriter w(buf);
    (void)w.u16(id);
    (void)w.u16(action);
    (void)w.u16(0);
    (void)w.u16(static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), buf.begin() + kMgmtHeader);
    Answer a;
    a.result = server->handle(buf, sent != 0 ? sent : kMgmtHeader + payload.size());
    // The reply has overwritten the request in place. Reading starts at byte 4, past the id and
    // the action. When the result is 0 there is no reply and these fields mean nothing, so such
    // tests look at the result alone.
    plat::BeReader r(std::span<const std::uint8_t>(buf).subspan(4));
    (void)r.u16(a.status);
    (void)r.u16(a.length);
    // Copies the whole payload area whatever length the reply states, so a test has to check the
    // length separately.
    std::memcpy(a.payload.data(), buf.data() + kMgmtHeader, a.payload.size());
    return a;
  }
  // Request 15's payload: clock identity, PortAddress (UDP/IPv4, the text), VLAN tag.
  static std::vector<std::uint8_t> addClient(const std::array<std::uint8_t, 8>& id, const std::string& address,
                                             std::uint16_t vlan) {
    std::vector<std::uint8_t> p(id.begin(), id.end());
    // Two big-endian 16-bit numbers, the protocol 1 and the length of the text. The length is that
    // of the text itself, not of the 16-byte field that follows.
    p.insert(p.end(), {0, 1, 0, static_cast<std::uint8_t>(address.size())});
    // The field is filled up with zeros, so a shorter text ends with a NUL. A text of exactly 16
    // characters leaves no room for one, which a row below uses. Eight identity bytes, four for
    // the numbers, 16 of text and two of VLAN tag make 30 bytes.
    std::array<std::uint8_t, 16> text{};
    std::memcpy(text.data(), address.data(), std::min(address.size(), text.size()));
    p.insert(p.end(), text.begin(), text.end());
    p.insert(p.end(), {static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan)});
    return p;
  }
  // The limit is a big-endian 32-bit number at the front: 1505 is 0x05E1 and goes out as 0, 0, 5,
  // 0xE1. The four bytes after it are the same in every request.
  static std::vector<std::uint8_t> maxClients(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24),
            static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n),
            0,
            0,
            0x10,
            0};
  }

  // The client list and the server refer to the rig, and the server also to the client list.
  // Members are destroyed in reverse order, so the server has to stay last and the rig first.
  Ipv4StartupRig rig;
  ClientList clients{*rig.api};
  std::unique_ptr<MgmtServer> server;
};

constexpr std::uint16_t kGet = 0;
constexpr std::uint16_t kSet = 1;
constexpr std::array<std::uint8_t, 8> kClientId = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x05, 0x0A, 0xB0};

TEST_F(Ipv4MgmtRequests, RequestTable) {
  const struct Case {
    const char* what;
    std::uint8_t addressing;  // before the request
    std::uint16_t id;
    std::uint16_t action;
    std::vector<std::uint8_t> payload;
    int result;
    std::uint16_t status;
    std::uint16_t length;
    std::uint8_t profileAfter;  // 0xFF: not looked at
    std::uint8_t addressingAfter;
    // Whether the row adds a reachability call. Only the accepted client does; refused ones are
    // turned down before the network is asked.
    bool reachabilityAsked;
  } cases[] = {
      {"profile 1 gives Multicast", 0, 5, kSet, {1, 0}, 1, 1, 0, 1, 1, false},
      {"profile 2 gives Hybrid", 0, 5, kSet, {2, 0}, 1, 1, 0, 2, 2, false},
      {"profile 99 gives Unicast", 1, 5, kSet, {99, 0}, 1, 1, 0, 99, 0, false},
      {"profile 4 is refused", 0, 5, kSet, {4, 0}, 1, 2, 0, 0, 0, false},
      {"profile 5 is refused", 1, 5, kSet, {5, 0}, 1, 2, 0, 0, 1, false},
      {"a client in Unicast", 0, 15, kSet, addClient(kClientId, "10.0.0.5", 0), 1, 1, 0, 0xFF, 0, true},
      {"a client in Hybrid", 2, 15, kSet, addClient(kClientId, "10.0.0.5", 0), 1, 2, 0, 0xFF, 2, false},
      {"a client in Multicast", 1, 15, kSet, addClient(kClientId, "10.0.0.5", 0), 1, 2, 0, 0xFF, 1, false},
      {"request 15 as a GET", 0, 15, kGet, addClient(kClientId, "10.0.0.5", 0), 1, 3, 0, 0xFF, 0, false},
      {"the multicast group", 0, 15, kSet, addClient(kClientId, "224.0.1.129", 0), 1, 2, 0, 0xFF, 0, false},
      {"a text with more words", 0, 15, kSet, addClient(kClientId, "10.0.0.5 v 9", 0), 1, 2, 0, 0xFF, 0, false},
      {"an IPv6 text", 0, 15, kSet, addClient(kClientId, "fd00::5", 0), 1, 2, 0, 0xFF, 0, false},
      {"16 characters without NUL", 0, 15, kSet, addClient(kClientId, "10.0.0.5XXXXXXXX", 0), 1, 2, 0, 0xFF, 0, false},
      {"a VLAN without interface", 0, 15, kSet, addClient(kClientId, "10.0.0.5", 100), 1, 2, 0, 0xFF, 0, false},
      {"debug data as a GET", 0, 55, kGet, {}, 1, 3, 0, 0xFF, 0, false},
      {"debug data as a SET", 0, 55, kSet, {1, 2, 3, 4}, 1, 3, 0, 0xFF, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Profile and addressing are set anew for each row, so a refused row can show that it changed
    // nothing: profile 5 sent in Multicast leaves profile 0 and Multicast.
    PTP2_ClockItf_T_setProfile(0);
    PTP2_ClockItf_T_setAddressingMode(c.addressing);
    // The double's list of calls grows over the whole loop, so each row is judged by how much it
    // adds and not by the total.
    const std::size_t asked = rig.links.callsStartingWith("reachable ").size();
    const Answer a = request(c.id, c.action, c.payload);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.length, c.length);
    if (c.profileAfter != 0xFF) {
      EXPECT_EQ(PTP2_ClockItf_T_getProfile(), c.profileAfter);
    }
    EXPECT_EQ(PTP2_ClockItf_T_getAddressingMode(), c.addressingAfter);
    EXPECT_EQ(rig.links.callsStartingWith("reachable ").size(), asked + (c.reachabilityAsked ? 1 : 0));
  }
  // The complete list after all rows: one call, made for the one accepted client and carrying the
  // address as it was sent.
  EXPECT_EQ(rig.links.callsStartingWith("reachable "), (std::vector<std::string>{"reachable 1 10.0.0.5 300"}));
  // Sets the profile past the request server, so the GET below is shown to read the clock's
  // current value and not one kept from an earlier SET.
  PTP2_ClockItf_T_setProfile(2);
  const Answer profile = request(5, kGet, {});
  EXPECT_EQ(profile.status, 1);
  EXPECT_EQ(profile.length, 2);
  EXPECT_EQ(profile.payload[0], 2);
}

// Short and unknown requests get no reply, as on every build.
TEST_F(Ipv4MgmtRequests, ShortAndUnknownRequests) {
  // Only 5 bytes are passed on, which ends inside the 8-byte header, although the buffer behind
  // them holds a complete and valid request.
  EXPECT_EQ(request(15, kSet, addClient(kClientId, "10.0.0.5", 0), 5).result, 0);
  EXPECT_EQ(request(67, kGet, {}).result, 0);
  EXPECT_EQ(request(47, kGet, {}).result, 0);
}

TEST_F(Ipv4MgmtRequests, ClientLimit) {
  // The order matters at the end: the two refused requests expect limit 1, which the accepted row
  // before them stored. In Unicast a request for 1505 is accepted but stored as 1005, while 1506
  // is refused outright instead of being cut.
  const struct {
    const char* what;
    std::uint8_t addressing;
    std::uint32_t asked;
    std::uint16_t status;
    std::uint32_t limit;
  } cases[] = {
      {"1505 in Multicast", 1, 1505, 1, 1505}, {"1505 in Hybrid", 2, 1505, 1, 1505},
      {"1505 in Unicast", 0, 1505, 1, 1005},   {"1005 in Unicast", 0, 1005, 1, 1005},
      {"1 in Multicast", 1, 1, 1, 1},          {"1506 in Multicast", 1, 1506, 2, 1},
      {"0 in Multicast", 1, 0, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PTP2_ClockItf_T_setAddressingMode(c.addressing);
    EXPECT_EQ(request(21, kSet, maxClients(c.asked)).status, c.status);
    // Reads the limit back with a GET, because the SET's status does not tell whether the value
    // was cut.
    const Answer a = request(21, kGet, {});
    EXPECT_EQ(a.status, 1);
    std::uint32_t limit = 0;
    ASSERT_TRUE(plat::BeReader(std::span<const std::uint8_t>(a.payload)).u32(limit));
    EXPECT_EQ(limit, c.limit);
  }
}

TEST(Ipv4AddClientCommand, IdentityWithoutZeroPadding) {
  AddressValue address{};
  ASSERT_TRUE(Address::fromText("192.168.1.11", address));
  // Only the low 12 bits of the tag are the VLAN id: 0xE064 holds 0x064, which is printed as 100,
  // and the upper bits are dropped. The identity bytes 0x05 and 0x0A are printed as 5 and a.
  EXPECT_EQ(addClientCommand({0x00, 0x11, 0x22, 0xFF, 0xFE, 0x05, 0x0A, 0xB0}, address, 0xE064),
            "s 0:11:22:ff:fe:5:a:b0 a 192.168.1.11 v 100 n");
}

}  // namespace
}  // namespace ptpgm
