// The probe's interface and its addressing from the configuration, plain and with VLANs.
#include "probe/iface_select.h"

#include <gtest/gtest.h>

#include <string>

#include "probe/testing/table_params.h"

namespace probe::testing {
namespace {

// Binding to a 16-character array keeps other sizes from compiling; the string ends at the first
// NUL in the field.
std::string text(const char (&field)[16]) { return field; }

TEST(IfaceSelect, PlainInterface) {
  TableParams p;
  // 1011 switches the plain interface on, and 1094 holds its address, netmask and gateway in that
  // order, split at the commas.
  p.byId = {{1011, "1"}, {1094, "10.1.2.3,255.255.255.0,10.1.2.1"}};
  ProbeIfaceTable t;
  ASSERT_EQ(t.selectProbeInterface(p, 3, 0, 1, false), 0);
  // The state is asked for first, and the call's fourth argument, 1, comes back as the third part
  // of the key.
  EXPECT_EQ(p.reads.front(), (TableParams::Key{1011, 0, 1, 0}));
  char out[16];
  // Starts at 9 so that a success that wrote nothing would fail the check for row 0.
  std::uint16_t row = 9;
  ASSERT_EQ(t.getIfaceIndex(&row), 0);
  EXPECT_EQ(row, 0);
  ASSERT_EQ(t.getIfaceName(0, out), 0);
  EXPECT_EQ(std::string(out), "eth3");
  t.getIfaceIpAddr(0, out);
  EXPECT_EQ(std::string(out), "10.1.2.3");
  t.getIfaceNetmask(0, out);
  EXPECT_EQ(std::string(out), "255.255.255.0");
  t.getIfaceGateway(0, out);
  EXPECT_EQ(std::string(out), "10.1.2.1");
  EXPECT_EQ(t.getIfaceName(1, out), -1);
  EXPECT_EQ(t.getIfaceName(2, out), -1);

  // IP state off: the selection succeeds, but no row is in use.
  p.byId[1011] = "0";
  // The same table is selected again, so this also shows that the row taken for port 3 is given
  // up.
  ASSERT_EQ(t.selectProbeInterface(p, 2, 0, 0, false), 0);
  EXPECT_EQ(t.getIfaceIndex(&row), -1);
  EXPECT_EQ(t.getActiveIfaceIpAddr(out), -1);
}

TEST(IfaceSelect, VlanRows) {
  struct Case {
    const char* what;
    const char* fixedRow4;     // 1095 of fixed row 4 (on), "" when no fixed row is on
    const char* nonFixedRow7;  // 1135 of non-fixed row 7
    int result;
    std::uint16_t priority;
  };
  const Case cases[] = {
      {"fixed row", "100,5,10.9.9.9,255.255.255.0,10.9.9.1", "", 0, 5},
      {"non-fixed row, on", "", "100,3,10.9.9.9,255.255.255.0,10.9.9.1,1", 0, 3},
      {"non-fixed row, off", "", "100,3,10.9.9.9,255.255.255.0,10.9.9.1,0", -1, 0},
      {"fixed row wins", "100,5,10.9.9.9,255.255.255.0,10.9.9.1", "100,3,10.8.8.8,255.255.255.0,10.8.8.1,1", 0, 5},
      {"other id", "200,5,10.9.9.9,255.255.255.0,10.9.9.1", "", -1, 0},
      {"missing comma", "100,5,10.9.9.9,255.255.255.0", "", -1, 0},
      {"address of 16 characters", "100,5,10.9.9.9,255.255.255.0000,10.9.9.1", "", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams p;
    // These defaults leave the fixed and non-fixed rows off; a case then fills row 4, row 7 or
    // both by their own keys. 1034 asks for VLAN id 100, so the case with id 200 finds no match.
    p.byId = {{1034, "100"}, {1015, "0"}, {1135, "1,0,0.0.0.0,0.0.0.0,0.0.0.0,0"}};
    if (*c.fixedRow4 != '\0') {
      p.byIndex[{1015, 0, 0, 4}] = "1";
      p.byIndex[{1095, 0, 0, 4}] = c.fixedRow4;
    }
    if (*c.nonFixedRow7 != '\0') {
      p.byIndex[{1135, 0, 0, 7}] = c.nonFixedRow7;
    }
    ProbeIfaceTable t;
    ASSERT_EQ(t.selectProbeInterface(p, 2, 0, 0, true), c.result);
    if (c.result != 0) {
      continue;
    }
    std::uint16_t row = 9;
    std::uint16_t id = 0;
    std::uint16_t priority = 0;
    ASSERT_EQ(t.getIfaceIndex(&row), 0);
    // A VLAN lands in row 1 and leaves row 0 off; its name joins port and id, 2 and 100 giving
    // eth2.100.
    EXPECT_EQ(row, 1);
    EXPECT_EQ(t.getIfaceVlan(1, &id, &priority), 0);
    EXPECT_EQ(id, 100);
    EXPECT_EQ(priority, c.priority);
    EXPECT_EQ(text(t.rows[1].name), "eth2.100");
    EXPECT_EQ(t.rows[0].state, 0);
    EXPECT_EQ(t.findIfaceByVlan(100, &row), 0);
    EXPECT_EQ(t.findIfaceByVlan(0, &row), -1);
  }
}

TEST(IfaceSelect, RefusalsBeforeAndDuringReads) {
  TableParams p;
  ProbeIfaceTable t;
  EXPECT_EQ(t.selectProbeInterface(p, 4, 0, 0, false), -1);
  EXPECT_TRUE(p.reads.empty());
  // Numbers no port has, also those whose low 16 bits would name one.
  for (const int portId : {0, -1, 0x10001, 0x100FF}) {
    EXPECT_EQ(t.selectProbeInterface(p, portId, 0, 0, false), -1) << portId;
  }
  EXPECT_TRUE(p.reads.empty());
  p.byId = {{1011, "1"}, {1094, "10.1.2.3,255.255.255.0,10.1.2.1"}};
  // The address read fails here, after a port number that is accepted; the whole selection must
  // fail with it, and the same table must succeed once the read does.
  p.failing = {1094};
  EXPECT_EQ(t.selectProbeInterface(p, 255, 0, 0, false), -1);
  p.failing.clear();
  ASSERT_EQ(t.selectProbeInterface(p, 255, 0, 0, false), 0);
  char out[16];
  t.getBaseIfaceName(out);
  EXPECT_EQ(std::string(out), "bond0");
}

}  // namespace
}  // namespace probe::testing
