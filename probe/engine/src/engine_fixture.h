// The probe engine's test fixture: a recording environment, the stack API over it, and builders
// of the Announce messages the best-master decision reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "probe/api.h"
#include "probe/port.h"
#include "probe/testing/fake_env.h"
#include "ptpstack/debug.h"

namespace probe::testing {

// Runs the engine against fakes and turns what it does into data a test can compare: outgoing
// messaging becomes lines of text, in call order. The Announce builders feed one another, from
// plain fields to wire bytes, then to a message descriptor, then to a foreign-master record. The
// single-port fixture drives the engine through its API, where posted events take effect only when
// the queue is processed. The two-port engine sets links and parent Announces directly on the
// environment, so a test can run the state decision without processing any events.
class RecordingMessaging : public PortMessaging {
 public:
  void txSync(PTP2_Port_T&) override { calls.emplace_back("txSync"); }
  void txAnnounce(PTP2_Port_T&) override { calls.emplace_back("txAnnounce"); }
  void txPdelayReq(PTP2_Port_T&) override { calls.emplace_back("txPdelayReq"); }
  void sendUnicastRequest(PTP2_Port_T&, std::uint32_t type, std::int8_t interval, std::uint32_t duration) override {
    // The 8-bit interval is promoted to int, so it prints as a number and not as a character: type
    // 9, interval -3 and duration 30 give "request 9 -3 30".
    calls.push_back("request " + std::to_string(type) + " " + std::to_string(interval) + " " +
                    std::to_string(duration));
  }
  void sendUnicastCancel(PTP2_Port_T&, std::uint32_t type) override {
    calls.push_back("cancel " + std::to_string(type));
  }
  std::vector<std::string> calls;
};

// A clock interface that reports several ports.
class MultiPortClock : public RecordingClock {
 public:
  std::uint16_t PTP2_ClockItf_T_getNumberPorts() const override { return ports; }
  std::uint16_t ports = 1;
};

// By default sender and grandmaster are the same identity at zero steps, which describes a
// grandmaster announcing itself. Change one field to make a master better or worse.
struct AnnounceFields {
  std::uint8_t grandmaster[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::uint8_t sender[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::uint16_t senderPort = 1;
  std::uint16_t sequenceId = 0;
  std::uint8_t priority1 = 128;
  std::uint8_t clockClass = 6;
  std::uint8_t clockAccuracy = 0x21;
  std::uint16_t variance = 0x4E5D;
  std::uint8_t priority2 = 128;
  std::uint16_t stepsRemoved = 0;
  std::uint8_t flags1 = 0x08;  // ptpTimescale
  std::int16_t utcOffset = 37;
  std::uint8_t timeSource = 0x20;
};

// The 64 octets of an Announce.
inline std::vector<std::uint8_t> announceBytes(const AnnounceFields& f) {
  std::vector<std::uint8_t> b(64);
  plat::BeWriter w(b);
  w.u8(0x0B).u8(0x02).u16(64).u8(0).u8(0).u8(0).u8(f.flags1).zeros(8).zeros(4);
  // The header ends here at 34 octets: 20 from the line above and 14 from this one.
  w.bytes(f.sender).u16(f.senderPort).u16(f.sequenceId).u8(5).i8(1);
  w.zeros(10).i16(f.utcOffset).u8(0).u8(f.priority1).u8(f.clockClass).u8(f.clockAccuracy).u16(f.variance);
  w.u8(f.priority2).bytes(f.grandmaster).u16(f.stepsRemoved).u8(f.timeSource);
  // The body adds 30 octets to the header's 34, which exactly fills the 64-octet buffer; a field
  // added or widened above must keep that sum.
  EXPECT_TRUE(w.ok());
  return b;
}

// A descriptor owning a heap copy of the Announce.
inline PTP2_Message announceMessage(const AnnounceFields& f) {
  std::vector<std::uint8_t> b = announceBytes(f);
  // The vector dies on return, so the descriptor needs a buffer that outlives it.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(b.size()));
  std::memcpy(buffer, b.data(), b.size());
  PTP2_Message m{};
  PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(b.size()), PTP2_MSG_ANNOUNCE, 0, 0);
  return m;
}

// What the Announce handler records for a master heard on the port.
inline PTP2_ForeignMasterDS_T* foreignMaster(const AnnounceFields& f, std::uint8_t count) {
  PTP2_ForeignMasterDS_T* r = PTP2_ForeignMasterDS_T_new();
  r->lastAnnounce = announceMessage(f);
  r->announceCount = count;
  // Identity and port number repeat the sender fields inside the stored Announce, so the record
  // and its message name the same master.
  std::memcpy(r->clockIdentity, f.sender, 8);
  r->portNumber = f.senderPort;
  return r;
}

struct EngineFixture : ::testing::Test {
  // The body runs after the members are built, so the API object already exists here; the identity
  // is in place before any test calls start().
  EngineFixture() { std::memcpy(fake.clock.clockIdentity, kOwnIdentity, 8); }
  // The mask is set without naming an engine, so it would otherwise carry over into the next test.
  ~EngineFixture() override { PTP2_Debug_setMask(0); }

  static constexpr std::uint8_t kOwnIdentity[8] = {0x00, 0xA0, 0x12, 0xFF, 0xFE, 0x34, 0x56, 0x78};

  // The start-up of the daemon: environment, port running and enabled, link up, slave only.
  void start(bool portRunning = true) {
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), portRunning ? 1 : 0);
    PTP2_Api_setPortEnabled(api.get(), 1, 1);
    PTP2_Api_setLinkState(api.get(), 1, 1);
    PTP2_Api_setSlaveOnly(api.get(), 1);
    // One pass handles whatever the calls above queued, in the order they were made.
    process();
    PTP2_Debug_setMask(0);
  }
  void process() { PTP2_Api_processEvents(api.get()); }
  // Returns 1 when the event was queued and 0 when the queue is full. Nothing is handled until
  // process() runs.
  int post(std::uint32_t type, std::uint16_t port, std::uint32_t value) {
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, type);
    e.id = port;
    e.value = value;
    return PTP2_Api_postEvent(api.get(), &e);
  }
  PTP2_Env_T& env() { return api->env; }
  PTP2_Port_T* port(std::uint16_t n = 1) { return PTP2_Env_T_getPort(&env(), n); }
  // The port must exist, since the looked-up pointer is dereferenced unchecked.
  std::uint8_t state(std::uint16_t n = 1) { return port(n)->portDS.portState; }

  FakeProbeEnv fake;
  RecordingMessaging messaging;
  // Declared last, so it is built after the fakes it is given and destroyed before them.
  std::unique_ptr<ProbeApi> api = std::make_unique<ProbeApi>(fake.env, messaging);
};

// An engine of two ports, both with their link up; each port's parent Announce is set by hear().
struct TwoPortEngine {
  TwoPortEngine() {
    // The port count must be set before the start below, as it defaults to 1.
    clock.ports = 2;
    PTP2_Api_start(api.get(), 1);
    PTP2_Env_T_setLinkState(&env(), 1, 1);
    PTP2_Env_T_setLinkState(&env(), 2, 1);
  }
  PTP2_Env_T& env() { return api->env; }
  PTP2_Port_T* port(std::uint16_t n) { return PTP2_Env_T_getPort(&env(), n); }
  void hear(std::uint16_t n, const AnnounceFields& f) { port(n)->parentAnnounce = announceMessage(f); }

  FakeProbeEnv fake;
  MultiPortClock clock;
  // Takes the multi-port clock in place of the fake's own; it must stay declared after both and
  // before the API object.
  ProbeEnv deps{fake.engine, fake.measurement, fake.report, fake.net, fake.stack, fake.flags, clock};
  RecordingMessaging messaging;
  std::unique_ptr<ProbeApi> api = std::make_unique<ProbeApi>(deps, messaging);
};

}  // namespace probe::testing
