// The installed form of the library: libkorv_ccom.so with its own copy of the platform
// helpers, which takes the card root from CARD_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fakes/cardlinkd.h"
#include "kit/card_root.h"
#include "korv_ccom.h"
#include "platform/paths.h"

namespace {

TEST(CcomSharedLibrary, CallsReachTheDaemonThroughTheExportedFunctions) {
  kit::ScopedCardRoot card(kit::Folders::kNone);  // also CARD_ROOT, read by the library's first call
  const std::string& root = card.path();
  {
    fake::CardLinkBridge bridge;
    std::vector<fake::Bytes> to_mgmt;
    std::mutex m;
    bridge.set_mgmt_handler([&](std::uint8_t, std::uint8_t, fake::Bytes p) {
      std::lock_guard<std::mutex> lock(m);
      to_mgmt.push_back(std::move(p));
    });
    fake::FakeCardLinkd* card = bridge.add_card(fake::kCardIoc2, root);
    ASSERT_NE(card, nullptr);

    std::uint8_t out = 0xEE;
    EXPECT_EQ(ccom_register(30, "/tmp/.shared", &out), 0);
    EXPECT_EQ(out, 0);
    const std::uint8_t payload[] = {9, 8, 7};
    EXPECT_EQ(ccom_forward_ack(0, 6, payload, 3, &out), 0);
    ASSERT_TRUE(bridge.flush());
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(to_mgmt.size(), 1u);
    EXPECT_EQ(to_mgmt[0], (fake::Bytes{9, 8, 7}));
  }
}

}  // namespace
