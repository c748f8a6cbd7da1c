// The request server of a running dtisrv through the client library's dti_send_api_request.
#include <gtest/gtest.h>
#include <atomic>

#include <sys/stat.h>

#include <thread>

#include "dtisrv/testing/fixture.h"
#include "kit/hex.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_dti.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class ApiTest : public DtisrvFixture {
 protected:
  void SetUp() override {
    model_->set_manual_tick(true);
    model_->set_dti_status(0x55);
    cfg_.debug = kDbgWorkerOff;
    cfg_.inputportstatus = {3, 4};
    cfg_.outputportstatus = {1, 0};
    cfg_.outputlinkstatus = {1, 2};
    loop_ = std::thread([this] {
      plat::DaemonSpec d;
      d.name = "dtisrv";
      plat::Daemon daemon(d);
      srv_.dti_main_loop(daemon);
      loop_done_ = true;
    });
    ASSERT_TRUE(kit::wait_until([&] { return log_.contains("dti_api_thread_handler started:"); }, 5000));
  }
  void TearDown() override {
    if (loop_.joinable()) {
      std::lock_guard<std::mutex> lock(cfg_.guard);
      cfg_.keep_running = 0;
    }
    if (loop_.joinable()) {
      finish_loop();
    }
  }
  // Gives ticks until the loop has ended, then joins it: a tick given while the loop is busy
  // between two waits is not kept, so one tick alone could leave it waiting for ever.
  void finish_loop() {
    EXPECT_TRUE(kit::wait_until(
        [&] {
          model_->give_tick();
          return loop_done_.load();
        },
        10000));
    loop_.join();
  }
  // The reply of one request (nullopt: none came).
  std::optional<std::vector<std::uint8_t>> ask(const std::vector<std::uint8_t>& request, int reply_len) {
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(std::max(reply_len, 1)), 0xEE);
    if (dti_send_api_request(request.data(), static_cast<int>(request.size()), reply.data(), reply_len) != 0) {
      return std::nullopt;
    }
    reply.resize(static_cast<std::size_t>(reply_len));
    return reply;
  }
  template <typename F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(cfg_.guard);
    return f();
  }
  std::atomic<bool> loop_done_{false};
  std::thread loop_;
};

// Every command with a good and a bad port: the reply (or none) and what it changed.
TEST_F(ApiTest, RequestTable) {
  const struct {
    const char* request;
    int reply_len;      // the reply the request is asked for
    const char* reply;  // nullptr: no reply
  } cases[] = {
      {"00 00 00 00 00 00 00 07", 0, ""},  // shelf 7
      {"00 00 00 01 01 01 00 00", 0, ""},  // input 1 enabled
      {"00 00 00 01 02 01 00 00", 0, ""},  // bad port
      {"00 00 00 02 01 00 00 00", 4, "00 00 00 04"},
      {"00 00 00 02 02 00 00 00", 4, nullptr},
      {"00 00 00 03 00 00 00 00", 0, ""},  // output 0 off
      {"00 00 00 03 02 01 00 00", 0, ""},
      {"00 00 00 04 00 00 00 00", 4, "00 00 00 01"},
      {"00 00 00 04 02 00 00 00", 4, nullptr},
      {"00 00 00 05 01 00 00 00", 0, ""},
      {"00 00 00 06 01 09 00 00", 0, ""},
      {"00 00 00 06 05 07 00 00", 0, ""},
      {"00 00 00 07 00 00 00 02", 0, ""},
      {"00 00 00 08 00 00 00 05", 0, ""},
      {"00 00 00 09 00 00 00 04", 0, ""},
      {"00 00 00 0B", 1, "00"},
      {"00 00 00 0C 00 00 00 00", 12, "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"00 00 00 0C 02 00 00 00", 12, nullptr},
      {"00 00 00 0D 01 00 00 00", 2, "00 00"},
      {"00 00 00 0D 02 00 00 00", 2, nullptr},
      {"00 00 00 0E 00 00 00 00", 4, nullptr},
      {"00 00 00 0F 00 00 00 00", 4, nullptr},
      {"00 00 00 10 00 00 00 00", 4, nullptr},
      {"00 00 00 11", 4, nullptr},
      {"00 00 00 14 00 00 00 02 00 00 00 00 00 00 00 00", 16, nullptr},
      {"00 00 00 15 01 00 00 00", 4, "00 00 00 02"},
      {"00 00 00 15 02 00 00 00", 4, nullptr},
      {"00 00 00 16 00 00 00 2A", 0, ""},
      {"00 00 00 17 00 00 00 12", 0, ""},
      {"00 00 00 18 00 01 00 00", 0, ""},
      {"00 00 00 19", 4, "00 00 00 01"},
      {"00 00 00 1A 01 00 00 00 00 00 00 30", 0, ""},
      {"00 00 00 1A 02 00 00 00 00 00 00 30", 0, ""},
      {"00 00 00 1B 00 00 00 03", 4, "00 00 00 55"},
      {"00 00 00 1C 00 00 01 00", 0, ""},
      {"00 00 00 1D 00 00 00 00", 0, ""},
      {"00 00 00 1E 00 00 00 03", 0, ""},
      {"00 00 00 1F 00 00 00 00", 4, "00 00 00 02"},
      {"00 00 00 20 00 00 00 0C", 0, ""},
      {"00 00 00 21 00 00 00 00", 4, nullptr},  // no such command
      {"00 00", 4, nullptr},                    // shorter than an id
      {"00 00 00 02", 4, nullptr},              // shorter than its command
  };
  for (const auto& c : cases) {
    auto reply = ask(kit::hex_bytes(c.request), c.reply_len);
    if (c.reply == nullptr) {
      EXPECT_FALSE(reply.has_value()) << c.request;
    } else {
      ASSERT_TRUE(reply.has_value()) << c.request;
      EXPECT_EQ(kit::hex_text(*reply), c.reply) << c.request;
    }
  }
  locked([&] {
    EXPECT_EQ(cfg_.shelfid, 7);
    EXPECT_EQ(cfg_.ipv4, 0xC0A8FA07u);  // 192.168.250.7
    EXPECT_EQ(cfg_.inputportstate, (std::array<std::uint8_t, 2>{0, 1}));
    EXPECT_EQ(cfg_.outputportstate, (std::array<std::uint8_t, 2>{0, 1}));
    EXPECT_EQ(cfg_.todmessagemode, 1);
    EXPECT_EQ(cfg_.rootpriority, (std::array<std::uint8_t, 2>{1, 9}));
    EXPECT_EQ(cfg_.istate_cur.input_ref, 2);
    EXPECT_EQ(cfg_.istate_cur.clock_state, 4);
    EXPECT_EQ(cfg_.istate_cur.curr_act_ref, 3);
    EXPECT_EQ(cfg_.leapseconds, 18);
    EXPECT_EQ(cfg_.hopcount, (std::array<std::uint32_t, 2>{0, 0x30}));
    EXPECT_EQ(cfg_.inputseltimeout_loop_default, 12u);
    return 0;
  });
  EXPECT_EQ(model_->dti_output_enable(0), 0u);
  EXPECT_EQ(model_->request_count(118), 1u);
  EXPECT_EQ(model_->dti_word(111), 42u);
  EXPECT_EQ(model_->dti_word(112), 0x10000u);
  EXPECT_EQ(model_->dti_word(114), 0x100u);
  EXPECT_TRUE(log_.contains("_dti_set_root_priority(5, 7)"));
  EXPECT_EQ(srv_.call_count(2), 2u);   // bad ports are counted, short requests are not
  EXPECT_EQ(srv_.call_count(20), 1u);  // a bad port is counted, and answered with nothing
  EXPECT_EQ(srv_.call_count(14), 1u);

  // Request 18: the image of the moment.
  const auto image = ask(kit::hex_bytes("00 00 00 12"), DTI_CFG_IMAGE_SIZE);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(plat::get_be32(image->data() + 572), kCfgDebugMagic);
  EXPECT_EQ(plat::get_be32(image->data() + 392), 0xC0A8FA07u);
}

// A client that connects and says nothing costs only itself: the next request is answered.
TEST_F(ApiTest, SilentClientDoesNotHoldTheServer) {
  plat::UniqueFd silent = plat::unix_connect(kSocketPath);
  ASSERT_TRUE(silent);
  const auto reply = ask(kit::hex_bytes("00 00 00 19"), 4);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(kit::hex_text(*reply), "00 00 00 01");
}

// Request 20: the input's link status and the kind of server upstream.
TEST_F(ApiTest, UpstreamKind) {
  const struct {
    std::uint32_t root, my, kind;
  } cases[] = {
      {0xC0A8FA16, 0, 1},          {0xC0A8FA0B, 0, 1},          {0xC0A8FA32, 0, 0}, {0xC0A8FA32, 0xC0A8FA09, 2},
      {0xC0A8FA0B, 0xC0A8FA00, 2}, {0xC0A8FA0B, 0xC0A8FA0A, 1}, {0x0A000001, 0, 3}, {0, 0xC0A8F9FF, 3},
  };
  for (const auto& c : cases) {
    locked([&] {
      cfg_.input_getall[1].path.rootIpFour = c.root;
      cfg_.input_getall[1].path.myIpFour = c.my;
      cfg_.inputlinkstatus[1] = 1;
      return 0;
    });
    const auto reply = ask(kit::hex_bytes("00 00 00 14 00 00 00 01 00 00 00 00 00 00 00 00"), 16);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(kit::hex_text(*reply).substr(24), c.kind == 0   ? "00 00 00 01 00 00 00 00"
                                                : c.kind == 1 ? "00 00 00 01 00 00 00 01"
                                                : c.kind == 2 ? "00 00 00 01 00 00 00 02"
                                                              : "00 00 00 01 00 00 00 03")
        << std::hex << c.root << " " << c.my;
  }
}

// Sub-command 7 clears the counts, 2 logs them; 8 stops the daemon at its next tick.
TEST_F(ApiTest, DebugSubCommands) {
  ASSERT_TRUE(ask(kit::hex_bytes("00 00 00 19"), 4).has_value());
  std::vector<std::uint8_t> dbg(40, 0);
  plat::put_be32(dbg.data(), 19);
  plat::put_be32(dbg.data() + 4, 7);
  (void)ask(dbg, 0);
  plat::put_be32(dbg.data() + 4, 2);
  (void)ask(dbg, 0);
  ASSERT_TRUE(
      kit::wait_until([&] { return log_.contains("cmd=DTISRV_API_ID_SET_INPSELTIMINGLOOPVAL, calls_cnt=0"); }, 5000));
  EXPECT_TRUE(log_.contains("cmd=DTISRV_API_ID_GET_DAEMONSTATUS, calls_cnt=0"));
  // The clearing request itself was counted once it had run.
  EXPECT_TRUE(log_.contains("cmd=DTISRV_API_ID_SET_DEBUG, calls_cnt=1"));
  EXPECT_EQ(locked([&] { return cfg_.stat_1pps_cnt.load(); }), 0u);

  plat::put_be32(dbg.data() + 4, 6);
  (void)ask(dbg, 0);
  ASSERT_TRUE(kit::wait_until([&] { return log_.contains("SET_DBG_DUMP2FILE"); }, 5000));
  // The line comes as the dump starts; the file is whole a moment later.
  EXPECT_TRUE(
      kit::wait_until([&] { return kit::read_file(plat::card_path(kCfgDumpFile)).size() == kCfgImageSize; }, 5000));

  plat::put_be32(dbg.data() + 4, 8);
  (void)ask(dbg, 0);
  finish_loop();
  EXPECT_TRUE(log_.contains("SET_DBG_EXIT"));
  // The socket file is for root only.
  struct stat st {};
  ASSERT_EQ(::stat(plat::card_path(kSocketPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace dtisrv
