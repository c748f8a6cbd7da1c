/*
 * Exercises the registry through its public calls alone: the preset ids, repeated and conflicting
 * registrations, a full table and the limits on path length. Each test starts from a new registry,
 * so the number of free rows is known.
 */
#include "cardlink/registry.h"

#include <gtest/gtest.h>

namespace cardlink {
namespace {

TEST(CardLinkRegistry, PresetRowsAnswerTheirIds) {
  CardLinkRegistry r;
  EXPECT_EQ(r.ccom_registry_lookup(3), "/tmp/.paramd");
  EXPECT_EQ(r.ccom_registry_lookup(6), "/tmp/.paramd_r");
  EXPECT_EQ(r.ccom_registry_lookup(9), "/tmp/.refsrv");
  EXPECT_FALSE(r.ccom_registry_lookup(10));
  EXPECT_FALSE(r.ccom_registry_lookup(0));
}

TEST(CardLinkRegistry, RegisterTwiceAnotherPathAndFull) {
  CardLinkRegistry r;
  EXPECT_EQ(r.ccom_register_daemon(12, "/tmp/.a"), 0);
  EXPECT_EQ(r.ccom_register_daemon(12, "/tmp/.a"), 255);
  // The same id with another path adds a row, but the first row keeps answering.
  EXPECT_EQ(r.ccom_register_daemon(3, "/tmp/.other"), 0);
  EXPECT_EQ(r.ccom_registry_lookup(3), "/tmp/.paramd");
  // Nine presets and the two rows added above make 11, so these nine bring the table to 20 and the
  // next registration is refused.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(r.ccom_register_daemon(20 + i, "/tmp/.x"), 0) << i;
  }
  EXPECT_EQ(r.ccom_register_daemon(40, "/tmp/.y"), 255);
  EXPECT_EQ(r.ccom_registry_lookup(28), "/tmp/.x");
}

TEST(CardLinkRegistry, PathsThatDoNotFitADeliveryRecordAreRefused) {
  CardLinkRegistry r;
  // 63 characters is the longest path accepted; 64 is refused and leaves no row behind.
  EXPECT_EQ(r.ccom_register_daemon(12, std::string(63, 'p')), 0);
  EXPECT_EQ(r.ccom_register_daemon(13, std::string(64, 'p')), 255);
  EXPECT_EQ(r.ccom_register_daemon(14, ""), 255);
  EXPECT_FALSE(r.ccom_registry_lookup(13));
}

}  // namespace
}  // namespace cardlink
