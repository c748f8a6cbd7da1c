// Fixture of the request-server tests: paramd's server running in this process below a private
// card root, over a fresh database, and actions and getters whose results a test picks.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/packet.h"
#include "paramdb/server.h"
#include "paramdb/validators.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace paramd_test {

// Result of the bound test action and getter, and what they saw.
struct Calls {
  std::atomic<int> act_result{0};
  std::atomic<int> get_result{0};
  std::atomic<int> acts{0};
  std::atomic<int> last_ind3{-1};
  std::string get_text = "live value";
};

// Actions and getters of the rows the tests use.
inline constexpr const char* kBoundActions[] = {"istate_act_ptp_priority1", "istate_act_backup_cfg_local",
                                                "istate_act_rte_common", "istate_act_reboot", "istate_act_leap_sec"};
inline constexpr const char* kBoundGetters[] = {"istate_read_ioc_inventory", "istate_read_out_test",
                                                "istate_read_leap_sec"};

class ParamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card_root_.ok());
    start_fresh();
  }

  void TearDown() override {
    server_.reset();
    db_.reset();
  }

  // A fresh database with the test action and getter bound, served by a running server (the one
  // before, if any, stopped first).
  void start_fresh() {
    server_.reset();
    db_ = std::make_unique<paramdb::Database>(paramdb::DatabaseEnv{[] { return 0xAC10FA15u; }});  // 172.16.250.21
    for (const char* name : kBoundActions) {
      paramdb::register_param_action(*db_, name, test_action());
    }
    for (const char* name : kBoundGetters) {
      paramdb::register_param_getter(*db_, name, test_getter());
    }
    // The card-communication daemon of these tests is this process (the fake bridge delivers
    // from here); any other process is a plain local client.
    const pid_t self = ::getpid();
    paramdb::ParamServerOptions opt;
    opt.env.card_link_peer_check = [self](const plat::PeerCred& c) { return c.pid == self; };
    opt.fifo_priority = 0;
    server_ = std::make_unique<paramdb::ParamServer>(*db_);
    ASSERT_EQ(server_->start(opt), paramdb::ServerStart::kStarted);
  }

  paramdb::Database& db() { return *db_; }
  paramdb::ParamServer& server() { return *server_; }
  Calls& calls() { return calls_; }

  // The test action and getter: what they return and what they saw are in calls().
  paramdb::ParamActFn test_action() {
    return [this](std::uint16_t, std::uint16_t, std::uint16_t ind3, const void*) {
      calls_.acts++;
      calls_.last_ind3 = ind3;
      return calls_.act_result.load();
    };
  }
  paramdb::ParamGetFn test_getter() {
    return [this](std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
      std::strncpy(out, calls_.get_text.c_str(), paramdb::kParamGetterOutSize - 1);
      return calls_.get_result.load();
    };
  }

  // One request on its own connection; the reply bytes (empty when the server closed without
  // answering).
  static std::vector<std::uint8_t> exchange(std::span<const std::uint8_t> request) {
    plat::UniqueFd fd = plat::unix_connect(paramdb::kParamdSocketPath, 100);
    EXPECT_TRUE(fd.valid());
    if (!fd) {
      return {};
    }
    EXPECT_TRUE(plat::send_all(fd.get(), request));
    std::vector<std::uint8_t> reply(paramdb::kParamPacketMax);
    const ssize_t n = plat::recv_exact(fd.get(), reply, 10000);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
  }
  static std::vector<std::uint8_t> encode(const paramdb::ParamPacket& pkt) {
    std::vector<std::uint8_t> out(paramdb::kParamPacketMax);
    out.resize(paramdb::encode_param_packet(pkt, out));
    return out;
  }
  static paramdb::ParamPacket request(paramdb::ParamCommand cmd, std::uint16_t id, std::uint16_t i1 = 0,
                                      std::uint16_t i2 = 0, std::uint16_t i3 = 0, std::string_view text = {},
                                      std::uint8_t route = paramdb::kRouteLocal) {
    paramdb::ParamPacket p;
    paramdb::make_param_request(p, cmd, id, i1, i2, i3, text);
    p.route = route;
    return p;
  }

  // The same exchange made by a child process, which is not the card-communication daemon.
  static std::vector<std::uint8_t> exchange_from_other_process(std::span<const std::uint8_t> request) {
    std::string path = plat::card_path(paramdb::kParamdSocketPath);
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Only plain system calls here: the parent has other threads.
      ::close(pipefd[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::_exit(1);
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::_exit(1);
      }
      std::uint8_t buf[paramdb::kParamPacketMax];
      ssize_t total = 0;
      ssize_t n = 0;
      while ((n = ::recv(fd, buf + total, sizeof buf - static_cast<std::size_t>(total), 0)) > 0) {
        total += n;
      }
      if (total > 0 && ::write(pipefd[1], buf, static_cast<std::size_t>(total)) != total) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::vector<std::uint8_t> reply;
    std::uint8_t buf[paramdb::kParamPacketMax];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
      reply.insert(reply.end(), buf, buf + n);
    }
    ::close(pipefd[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    return reply;
  }

  kit::ScopedCardRoot card_root_;
  const std::string root_ = card_root_.path();
  Calls calls_;
  std::unique_ptr<paramdb::Database> db_;
  std::unique_ptr<paramdb::ParamServer> server_;
};

}  // namespace paramd_test
