// dtisrv on the simulated card as a person runs it (scripts/card-sim): at each tick of the FPGA
// model, one set-all block per DTI output port, and the client library reaches the daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_dti.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

TEST(DtisrvOnCardSim, TwoSetAllBlocksEachTick) {
  kit::TempCardRoot dir(kit::Folders::kNone);
  const std::string root = dir.path() + "/card";
  kit::ChildProgram card;
  ASSERT_TRUE(card.start({"/bin/bash", kit::source_dir() + "/scripts/card-sim", "--root", root},
                         {{"CARD_BUILD_DIR", kit::build_dir()}}, dir.path() + "/card-sim.log"));
  plat::set_card_root(root);
  plat::fpga::Model* model = nullptr;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        model = plat::fpga::Model::attach();
        return model != nullptr && model->dti_setall_count(1) >= 2;
      },
      90000))
      << card.log();
  // Over the next ticks both ports are written once per tick request.
  const std::uint32_t ticks = model->request_count(plat::fpga::kTickWait);
  const std::uint32_t port0 = model->dti_setall_count(0);
  const std::uint32_t port1 = model->dti_setall_count(1);
  ASSERT_TRUE(kit::wait_until([&] { return model->request_count(plat::fpga::kTickWait) >= ticks + 3; }, 10000));
  ASSERT_TRUE(kit::wait_until([&] { return model->dti_setall_count(1) >= port1 + 2; }, 5000));
  const std::uint32_t dt = model->request_count(plat::fpga::kTickWait) - ticks;
  const std::uint32_t d0 = model->dti_setall_count(0) - port0;
  const std::uint32_t d1 = model->dti_setall_count(1) - port1;
  EXPECT_LE(d0, dt + 1);
  EXPECT_GE(d0 + 1, dt);
  EXPECT_LE(d1 > d0 ? d1 - d0 : d0 - d1, 1u);
  std::uint8_t block[plat::fpga::kDtiOutputSetAllSize];
  model->dti_setall(0, block);
  EXPECT_EQ(block[11], 136);  // size word
  EXPECT_EQ(block[132], 0x56);

  // The client library finds the running daemon.
  std::uint32_t running = 0;
  EXPECT_EQ(dti_get_daemon_status(&running), 0);
  EXPECT_EQ(running, 1u);
  std::uint8_t image[DTI_CFG_IMAGE_SIZE] = {};
  ASSERT_EQ(dti_get_debug(image), 0);
  EXPECT_EQ(plat::get_be32(image + 572), 0xDEF3E876u);  // the record's marker
  EXPECT_EQ(plat::get_be32(image + 392), 0xC0A8FA0Bu);  // slot IOC1: 192.168.250.11
  EXPECT_GE(plat::get_be32(image + 416), 3u);           // ticks received
  plat::set_card_root("");
}

}  // namespace
