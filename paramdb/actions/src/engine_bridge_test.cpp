// The 2000-series rows against a stand-in of the timing-engine link daemon (the engine's items
// live in its value table) and a card link with a management card behind it.
#include "paramdb/engine_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fakes/cardlinkd.h"
#include "fakes/enginelinkd.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/program_wide.h"
#include "korv_rcom_wire.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ImcMessage {
  std::uint8_t from;
  std::uint8_t daemon_id;
  Bytes payload;
  bool operator==(const ImcMessage&) const = default;
};

// The daemons around the card, started once for the program and stopped after its last test:
// the client libraries read the card root once.
struct World {
  kit::ScopedCardRoot root;
  // What the management card was sent, by the bridge's threads (so kept until they end).
  std::mutex mutex;
  std::vector<ImcMessage> to_imc;
  fakes::FakeEngineLinkd engine;
  fake::CardLinkBridge bridge;
  fake::FakeCardLinkd* link = nullptr;
};

World& world() {
  return kit::program_wide<World>([](World& made) {
    EXPECT_TRUE(made.engine.start());
    made.bridge.set_mgmt_handler([&made](std::uint8_t from, std::uint8_t daemon_id, Bytes payload) {
      std::lock_guard<std::mutex> lock(made.mutex);
      made.to_imc.push_back({from, daemon_id, std::move(payload)});
    });
    made.link = made.bridge.add_card(fake::kCardIoc1, plat::card_root());
    EXPECT_NE(made.link, nullptr);
  });
}

class EngineBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = world();
    w.engine.set_handler({});
    w.link->set_reply_hook({});
    w.bridge.set_link(fake::kCardIoc1, fake::kCardImc, true);
    w.bridge.flush();
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.to_imc.clear();
    }
    engine_before_ = w.engine.requests().size();
    ASSERT_EQ(register_engine_bridge(db_), 0);
  }

  template <class T>
  void store(std::uint16_t id, std::uint16_t ind1, T v) {
    T* p = param_element_as<T>(db_, id, ind1, 0, 0);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  std::uint32_t stored(std::uint16_t id, std::uint16_t ind1) {
    const std::uint32_t* p = param_element_as<std::uint32_t>(db_, id, ind1, 0, 0);
    EXPECT_NE(p, nullptr) << id;
    return p != nullptr ? *p : 0xDEADBEEF;
  }
  // The action of a row as the dispatcher runs it (the id as the third argument).
  int act(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, const void* value) {
    const ParamDescriptor* row = find_param(id);
    EXPECT_NE(row, nullptr) << id;
    return run_param_action(db_, *row, ind1, ind2, 0, value);
  }
  int act32(std::uint16_t id, std::uint16_t ind1, std::uint32_t v) { return act(id, ind1, 0, &v); }
  std::string get(std::uint16_t id, std::uint16_t ind1 = 0, std::uint16_t ind2 = 0, int* result = nullptr) {
    const ParamDescriptor* row = find_param(id);
    EXPECT_NE(row, nullptr) << id;
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *row, ind1, ind2, 0, out);
    if (result != nullptr) {
      *result = r;
    }
    return r == 0 ? out : "error " + std::to_string(r);
  }
  // The engine requests since the last call: "set ID I1 I2 = V", "get ID I1 I2", "msg PORT HEX".
  std::vector<std::string> engine_sent() {
    std::vector<std::string> out;
    const auto all = world().engine.requests();
    for (std::size_t i = engine_before_; i < all.size(); ++i) {
      rcom_wire::ValueRequest q;
      std::uint8_t port = 0;
      std::span<const std::uint8_t> data;
      if (rcom_wire::decode_value_request(all[i], q)) {
        std::string line = (q.type == rcom_wire::kTypeSet ? "set " : "get ") + std::to_string(q.id) + " " +
                           std::to_string(q.index1) + " " + std::to_string(q.index2);
        out.push_back(q.type == rcom_wire::kTypeSet ? line + " = " + std::to_string(q.value) : line);
      } else if (rcom_wire::decode_msg_request(all[i], port, data)) {
        out.push_back("msg " + std::to_string(port) + " " + kit::hex_text(data));
      }
    }
    engine_before_ = all.size();
    return out;
  }
  // Every SET of engine item `item` answers `status`; everything else as the engine does.
  void engine_refuses(std::int16_t item, std::int32_t status) {
    fakes::FakeEngineLinkd& e = world().engine;
    e.set_handler([&e, item, status](std::span<const std::uint8_t> request) {
      rcom_wire::ValueRequest q;
      if (rcom_wire::decode_value_request(request, q) && q.type == rcom_wire::kTypeSet && q.id == item) {
        return std::vector<fakes::FakeEngineLinkd::Datagram>{
            {fakes::FakeEngineLinkd::status_reply(rcom_wire::kTypeSet, q.sequence, status)}};
      }
      return e.default_answer(request);
    });
  }
  std::vector<ImcMessage> imc_messages() {
    EXPECT_TRUE(world().bridge.flush());
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().to_imc;
  }

  Database db_;
  std::size_t engine_before_ = 0;
};

// Rows mirrored one to one reach the engine item of the id map at their indexes; the obsolete
// rows are stored only; a negative engine status refuses the SET with that status.
TEST_F(EngineBridgeTest, MirroredRowsSetTheirEngineItem) {
  EXPECT_EQ(act32(2000, 0, 3600), 0);
  EXPECT_EQ(act32(2014, 3, 2), 0);
  EXPECT_EQ(act(2036, 5, 3, std::array<std::uint32_t, 1>{2}.data()), 0);
  EXPECT_EQ(act32(2005, 4, 8), 0);
  const std::uint8_t tod = 1;
  EXPECT_EQ(act(2024, 0, 0, &tod), 0);
  for (std::uint16_t obsolete : {2001, 2018, 2020, 2022}) {
    EXPECT_EQ(act32(obsolete, 0, 1), 0) << obsolete;
  }
  EXPECT_EQ(engine_sent(), (std::vector<std::string>{"set 10 0 0 = 3600", "set 24 3 0 = 2", "set 48 5 3 = 2",
                                                     "set 49 4 0 = 8", "set 9 0 0 = 1"}));

  engine_refuses(24, -4);
  EXPECT_EQ(act32(2014, 0, 1), -4);
  engine_refuses(10, -1000003);
  EXPECT_EQ(act32(2000, 0, 7200), -1000003);
}

TEST_F(EngineBridgeTest, EngineCommandsAndSatelliteData) {
  EXPECT_EQ(act(2027, 0, 0, ""), 0);
  EXPECT_EQ(act(2030, 0, 0, ""), 0);
  // The first 12 bytes of the data, binary zeros included.
  const std::uint8_t gps[16] = {1, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(act(2026, 0, 0, gps), 0);
  ASSERT_TRUE(world().engine.wait_requests(engine_before_ + 3, 3000));
  EXPECT_EQ(engine_sent(), (std::vector<std::string>{"set 38 0 0 = 1", "set 38 0 0 = 4",
                                                     "msg 32 01 02 00 04 05 06 07 08 09 0A 0B 0C"}));
}

// Ref criteria: the engine, then the management card's reference daemon as [16, 4, value, 0]; a
// failure on either side refuses the SET.
TEST_F(EngineBridgeTest, RefCriteriaTellsTheManagementCard) {
  EXPECT_EQ(act32(2003, 0, 2), 0);
  EXPECT_EQ(engine_sent(), std::vector<std::string>{"set 13 0 0 = 2"});
  EXPECT_EQ(imc_messages(), (std::vector<ImcMessage>{{fake::kCardIoc1, 9, Bytes{16, 4, 2, 0}}}));

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the engine refuses", [this] { engine_refuses(13, -2); }},
      {"the link to the management card is down",
       [] { world().bridge.set_link(fake::kCardIoc1, fake::kCardImc, false); }},
      {"the far side answers non-zero",
       [] {
         world().link->set_reply_hook([](std::span<const std::uint8_t> request) -> std::optional<Bytes> {
           if (!request.empty() && (request[0] == 0xB5 || request[0] == 0xB6)) {
             return Bytes{0xB7, 0x00, 0x02, 0x00, 0x05};
           }
           return std::nullopt;
         });
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    EXPECT_EQ(act32(2003, 0, 1), -1) << c.what;
    EXPECT_EQ(engine_sent(), std::vector<std::string>{"set 13 0 0 = 1"}) << "the engine takes it first: " << c.what;
  }
}

// Switching one side of a connector on switches the other side off, in the engine and in the
// store; inputs 0-2 and outputs 2-3 have no connector.
TEST_F(EngineBridgeTest, ConnectorCompanions) {
  struct Case {
    const char* what;
    std::uint16_t id;
    std::uint16_t index;
    std::uint32_t value;
    std::vector<std::string> engine;
    // Stored afterwards: IO Config [0..1], Input State [3..4], Output State [0..1].
    std::vector<std::uint32_t> io, in, out;
  };
  const Case cases[] = {
      {"IO Config 1 for connector 0", 2004, 0, 1, {"set 15 0 0 = 1", "set 50 3 0 = 0"}, {1, 1}, {0, 1}, {1, 1}},
      {"IO Config 0 for connector 1", 2004, 1, 0, {"set 15 1 0 = 0", "set 23 1 0 = 0"}, {1, 1}, {1, 1}, {1, 0}},
      {"Input State 1 for input 4",
       2006,
       4,
       1,
       {"set 50 4 0 = 1", "set 15 1 0 = 0", "set 23 1 0 = 0"},
       {1, 0},
       {1, 1},
       {1, 0}},
      {"Input State 0 for input 3", 2006, 3, 0, {"set 50 3 0 = 0"}, {1, 1}, {1, 1}, {1, 1}},
      {"Input State 1 for input 2", 2006, 2, 1, {"set 50 2 0 = 1"}, {1, 1}, {1, 1}, {1, 1}},
      {"Output State 1 for output 0",
       2013,
       0,
       1,
       {"set 23 0 0 = 1", "set 15 0 0 = 1", "set 50 3 0 = 0"},
       {1, 1},
       {0, 1},
       {1, 1}},
      {"Output State 1 for output 3", 2013, 3, 1, {"set 23 3 0 = 1"}, {1, 1}, {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    for (std::uint16_t k = 0; k < 2; ++k) {
      store<std::uint32_t>(2004, k, 1);
      store<std::uint32_t>(2006, k + 3, 1);
      store<std::uint32_t>(2013, k, 1);
    }
    EXPECT_EQ(act32(c.id, c.index, c.value), 0) << c.what;
    EXPECT_EQ(engine_sent(), c.engine) << c.what;
    EXPECT_EQ((std::vector<std::uint32_t>{stored(2004, 0), stored(2004, 1)}), c.io) << c.what;
    EXPECT_EQ((std::vector<std::uint32_t>{stored(2006, 3), stored(2006, 4)}), c.in) << c.what;
    EXPECT_EQ((std::vector<std::uint32_t>{stored(2013, 0), stored(2013, 1)}), c.out) << c.what;
  }
  // The result is the first call's; the companions go ahead regardless.
  engine_refuses(50, -3);
  EXPECT_EQ(act32(2006, 3, 1), -3);
  EXPECT_EQ(engine_sent(), (std::vector<std::string>{"set 50 3 0 = 1", "set 15 0 0 = 0", "set 23 0 0 = 0"}));
}

TEST_F(EngineBridgeTest, PhaseErrorFromTheEnginesCount) {
  fakes::FakeEngineLinkd& e = world().engine;
  store<std::uint8_t>(1053, 0, 0);  // time-of-day source 0
  store<std::uint8_t>(2025, 0, 3);  // loop locked
  e.set_value(46, 0, 0, 0);
  struct Case {
    std::int32_t raw;
    const char* text;
  };
  for (const Case& c :
       {Case{5, "195"}, Case{-1, "0"}, Case{0, "0"}, Case{1, "0"}, Case{-5, "-195"}, Case{2147483647, "2147483647"},
        Case{2147483646, "2147483647"}, Case{-2147483647 - 1, "-2147483648"}}) {
    e.set_value(43, 0, 0, static_cast<std::uint32_t>(c.raw));
    EXPECT_EQ(get(2032), c.text) << c.raw;
  }
  engine_sent();

  // No phase error available: the count is not asked for.
  struct NoError {
    const char* what;
    std::uint8_t tod;
    std::uint8_t loop;
    std::uint32_t condition;
  };
  for (const NoError& n : {NoError{"time-of-day source 1", 1, 4, 0}, NoError{"loop state 2", 0, 2, 0},
                           NoError{"condition item set", 0, 4, 1}}) {
    store<std::uint8_t>(1053, 0, n.tod);
    store<std::uint8_t>(2025, 0, n.loop);
    e.set_value(46, 0, 0, n.condition);
    EXPECT_EQ(get(2032), "2147483647") << n.what;
    EXPECT_EQ(engine_sent(), std::vector<std::string>{"get 46 0 0"}) << n.what;
  }
}

TEST_F(EngineBridgeTest, LiveReadsAskTheEngine) {
  fakes::FakeEngineLinkd& e = world().engine;
  struct Case {
    std::uint16_t id;
    std::uint16_t ind1;
    std::int16_t item;
    std::uint32_t value;
    const char* text;
  };
  for (const Case& c : {Case{2023, 2, 40, 1, "1"}, Case{2028, 6, 33, 0xFFFFFFF6, "-10"},
                        Case{2029, 0, 36, 86400, "86400"}, Case{2034, 0, 45, 7, "7"}, Case{2035, 0, 12, 3, "3"}}) {
    e.set_value(c.item, static_cast<std::int16_t>(c.ind1), 0, c.value);
    EXPECT_EQ(get(c.id, c.ind1), c.text) << c.id;
  }
  // A refused read answers the engine's status.
  e.set_handler([&e](std::span<const std::uint8_t> request) {
    rcom_wire::ValueRequest q;
    if (rcom_wire::decode_value_request(request, q) && q.type == rcom_wire::kTypeGet) {
      return std::vector<fakes::FakeEngineLinkd::Datagram>{
          {fakes::FakeEngineLinkd::get_reply(q.sequence, q.id, q.index1, q.index2, -3, 0)}};
    }
    return e.default_answer(request);
  });
  int result = 0;
  get(2034, 0, 0, &result);
  EXPECT_EQ(result, -3);
  get(2032, 0, 0, &result);
  EXPECT_EQ(result, -1) << "the phase error answers -1 for any engine failure";
}

// The current PQL of input 0 or 1: from the engine while the input's SSM is on, else the
// configured PQL of input 3 or 4 without asking.
TEST_F(EngineBridgeTest, CurrentInputPqlFromEngineOrStore) {
  world().engine.set_value(22, 1, 0, 4);
  store<std::uint32_t>(2011, 4, 6);
  store<std::uint32_t>(2009, 1, 0);
  EXPECT_EQ(get(2012, 1), "6");
  EXPECT_TRUE(engine_sent().empty());
  store<std::uint32_t>(2009, 1, 1);
  EXPECT_EQ(get(2012, 1), "4");
  EXPECT_EQ(engine_sent(), std::vector<std::string>{"get 22 1 0"});
}

// Counts whose scaled value leaves 32 bits are held at the limits.
TEST(PhaseErrorValue, SaturatesAndTruncatesTowardZero) {
  EXPECT_EQ(rte_phase_error_value(44000000), 2147483647);
  EXPECT_EQ(rte_phase_error_value(-44000000), -2147483647 - 1);
  EXPECT_EQ(rte_phase_error_value(-3), -97);  // -2 x 48.83 = -97.66, truncated toward zero
}

}  // namespace
}  // namespace paramdb
