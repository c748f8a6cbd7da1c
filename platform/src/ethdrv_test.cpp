// The driver model of a simulated card: the words its files hold, and the failures of an
// interface or request it has no file for.
#include "platform/ethdrv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/card_root.h"

namespace {

TEST(EthDriverModel, ReadsAndWritesTheWordsOfItsFiles) {
  kit::ScopedCardRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root.path() + "/sys/class/net/eth2";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/private_89f0") << "0x01000000\n";
  std::ofstream(dir + "/private_89f1") << "1\n";

  std::uint32_t word = 0;
  ASSERT_EQ(plat::ethdrv::read_word("eth2", plat::ethdrv::kGetSfp, &word), 0);
  EXPECT_EQ(word, 0x01000000u);
  ASSERT_EQ(plat::ethdrv::write_word("eth2", plat::ethdrv::kSetTxEnable, 0), 0);
  ASSERT_EQ(plat::ethdrv::read_word("eth2", plat::ethdrv::kSetTxEnable, &word), 0);
  EXPECT_EQ(word, 0u);

  // No file: the request fails, and a write does not create one.
  EXPECT_EQ(plat::ethdrv::read_word("eth3", plat::ethdrv::kGetSfp, &word), -1);
  EXPECT_EQ(plat::ethdrv::write_word("eth3", plat::ethdrv::kSetTxEnable, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/sys/class/net/eth3"));
  // Names that are not an interface's never reach a path.
  for (const char* bad : {"", "..", "../eth2", "eth2/x", "a-name-of-16-chr"}) {
    EXPECT_EQ(plat::ethdrv::read_word(bad, plat::ethdrv::kGetSfp, &word), -1) << bad;
  }
  // Garbage in the file is a failed request, not a word.
  std::ofstream(dir + "/private_89f0") << "x12\n";
  EXPECT_EQ(plat::ethdrv::read_word("eth2", plat::ethdrv::kGetSfp, &word), -1);
}

}  // namespace
