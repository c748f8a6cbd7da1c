// The reflector build's client-list snapshot over a running engine in this process (the real
// unicast port, command language and reflector node rules): a reflector node is listed with Sync
// and Delay_Resp granted, and the snapshot holds 2005 records at most.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ptpgm/client_list.h"
#include "ptpgm/reflector_node.h"
#include "ptpgm/testing/running_engine.h"

namespace ptpgm {
namespace {

// The unicast modules with the snapshot under test, which they own.
class ListModules : public UnicastModules {
 public:
  std::unique_ptr<ClientList> list;
  void buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) override { list->build(env, request); }
};

class Engine : public testing::RunningEngine<ListModules> {
 public:
  Engine()
      : RunningEngine(false, [](RunningEngine& e) {
          e.modules.nodeRules = &reflectorNodeRules();
          e.modules.list = std::make_unique<ClientList>(*e.api);
        }) {
    modules.list->init();
  }
  ~Engine() { modules.list->destroy(); }

  std::uint32_t lockAndCount() {
    modules.list->setLock(1);
    dispatch();
    return modules.list->takeCount();
  }
  std::optional<PtpClientRecord> entry(std::uint32_t index) { return modules.list->entry(index); }
};

TEST(ReflectorClientList, AReflectorNodeShowsSyncAndDelayRespGranted) {
  Engine e;
  for (unsigned n : {1u, 2u}) {
    e.addClient(n);
    e.command("u " + Engine::identity(n) + " a s -3 300");
  }
  e.command("u " + Engine::identity(2) + " s s -6 300");
  e.command("u " + Engine::identity(2) + " d s -6 300");
  for (const char* type : {"d", "s", "a"}) {
    e.command("u " + Engine::identity(2) + " " + type + " f");
  }
  ASSERT_EQ(e.nodes().at(1)->build.reflector, 1);
  ASSERT_EQ(e.nodes().at(1)->record.enabled[PTP2_SLOT_SYNC], 0) << "the conversion ended the Sync grant";

  ASSERT_EQ(e.lockAndCount(), 2u);
  const struct {
    std::uint32_t index;
    std::uint8_t announce, sync, delayResp;
  } cases[] = {{1, 1, 0, 0}, {2, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::optional<PtpClientRecord> r = e.entry(c.index);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->clockIdentity[7], c.index);
    EXPECT_EQ(r->announceGranted, c.announce);
    EXPECT_EQ(r->syncGranted, c.sync);
    EXPECT_EQ(r->delayRespGranted, c.delayResp);
  }
}

TEST(ReflectorClientList, HoldsTwoThousandFiveRecordsAtMost) {
  Engine e;
  ASSERT_EQ(PTP2_Api_setMaxClients(e.api.get(), 2005), 1);
  e.dispatch();
  for (unsigned n = 1; n <= 2005; ++n) {
    e.addClient(n);
  }
  // One more, as a negotiation at the limit adds one.
  const std::uint8_t id[8] = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x07, 0xD6};
  PortAddress address{2, 16, {0xFD}};
  address.address[15] = 0x77;
  ASSERT_NE(PTP2_UnicastPort_T_addNode(e.env()->unicastPort, id, &address, 1, 1, 0, 1), nullptr);
  ASSERT_EQ(e.nodes().size(), 2006u);
  ASSERT_EQ(e.lockAndCount(), 2005u);
  EXPECT_TRUE(e.entry(2005));
  EXPECT_FALSE(e.entry(2006));
}

}  // namespace
}  // namespace ptpgm
