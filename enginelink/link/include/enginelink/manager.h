// The threads of the serial link: the manager runs the link protocol from its queue of 200
// messages and its one-second tick; the receiver reads the serial port and deframes what comes.
// CreateSerialLink assembles port, manager, link and receiver.
#pragma once

#include <memory>

#include "enginelink/link.h"
#include "enginelink/serial.h"
#include "enginelink/thread.h"

namespace enginelink {

class CSPtpReceiver;

class CSPtpManager : public CBaseThread {
 public:
  static constexpr int kQueueSize = 200;
  static constexpr int kTimeoutSeconds = 1;

  // Takes the port; the link and the receiver are given with SetParts.
  CSPtpManager(Runtime& runtime, int priority, std::unique_ptr<CSerialPtp> port);
  ~CSPtpManager() override;

  void SetParts(std::unique_ptr<CSPtpLink> link, std::unique_ptr<CSPtpReceiver> receiver);

  void HandleMessage(const ThreadMessage& message) override;
  void OnTimeout() override;
  int Start() override;  // the receiver first, then the manager
  int ThreadMain() override;
  void Debug(const DebugToken* tokens, int tokenCount, CDebugComm& out) override;

  CSerialPtp* GetPort() const { return port_.get(); }
  CSPtpLink* GetLink() const { return link_.get(); }
  CSPtpReceiver* GetReceiver() const { return receiver_.get(); }

 private:
  std::unique_ptr<CSerialPtp> port_;
  std::unique_ptr<CSPtpLink> link_;
  std::unique_ptr<CSPtpReceiver> receiver_;
};

class CSPtpReceiver : public CBaseThread {
 public:
  static constexpr int kReadMax = 256;

  CSPtpReceiver(Runtime& runtime, int priority, CSerialPtp* port, CSPtpManager* manager, CSPtpLink* link);
  ~CSPtpReceiver() override;
  int ThreadMain() override;

 private:
  CSerialPtp* port_;
  CSPtpManager* manager_;
  CSPtpLink* link_;
};

// The serial stack on device at 38400 baud: the manager "sptpManager" at priority - 1, the link,
// and the receiver "sptpReceiver" at priority. The daemon calls it with "/dev/ttyS1" and 60.
std::unique_ptr<CSPtpManager> CreateSerialLink(Runtime& runtime, const char* device, int priority);

}  // namespace enginelink
