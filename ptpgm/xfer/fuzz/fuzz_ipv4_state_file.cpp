// The IPv4 grandmaster's standby reader on arbitrary state-transfer files: the input is the file
// the peer sent (any header, version 4 or 3, any records, cut anywhere), read into a standby
// whose client array and node list then go through a commit of the whole array, so that every
// record the file left behind is restored or refused. A restored client must have a row of the
// interface table and a terminated address whose length is its text's.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ptpgm/engine_env.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/state_transfer.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/data_sets.h"

namespace {

class FuzzEnv : public ptpgm::UnicastEnv {
 public:
  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};

  PTP2_DefaultDS_T* defaultDs() override { return &ds; }
  PTP2_CurrentDS_T* currentDs() override { return &current; }
  PTP2_ParentDS_T* parentDs() override { return &parent; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &timeProperties; }
  std::uint8_t addressingMode() override { return 0; }
};

// The files the reader reads, in a folder of this process's own, gone when it exits.
std::string folder;

void removeFiles() {
  for (const char* name : {"/peer", "/commit"}) {
    (void)::unlink((folder + name).c_str());
  }
}

void removeFolder() {
  removeFiles();
  (void)::rmdir(folder.c_str());
}

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

void checkNodes(PTP2_UnicastPort_T* port) {
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    const auto* node = reinterpret_cast<const PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    const PortAddress& a = node->record.portAddress;
    const void* end = std::memchr(a.address, 0, sizeof a.address);
    if (node->record.ifIndex >= ptpgm::BuildTraits::kIfaceSlots || end == nullptr ||
        a.addressLength != static_cast<const std::uint8_t*>(end) - a.address) {
      std::abort();
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
}

}  // namespace

// The reader's debug and error lines go to standard output; keep them out of the fuzzer's way.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_state_file.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  folder = pattern;
  std::atexit(removeFolder);
  // The stack's clock interface, which the data sets and the leases read, for the whole run.
  static ptp2::ClockItf clockItf{ptpgm::kClockItfBuild};
  static ptp2::StackBinding clockBound{{.clock = &clockItf}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string peer = folder + "/peer";
  const std::string commit = folder + "/commit";
  if (!writeFile(peer, data, size)) {
    std::abort();
  }
  ptpgm::StateFileHeader h;
  h.count = ptpgm::kStateFileMaxClients;
  std::uint8_t header[ptpgm::kStateFileHeaderBytes];
  if (!ptpgm::encodeStateFileHeader(h, header) || !writeFile(commit, header, sizeof header)) {
    std::abort();
  }

  FuzzEnv unicastEnv;
  auto env = std::make_unique<PTP2_Env_T>();
  PTP2_DefaultDS_T_init(&env->defaultDs);
  env->unicastPort = PTP2_UnicastPort_T_new(&unicastEnv, 1);
  if (env->unicastPort == nullptr) {
    return 0;
  }
  auto reader = std::make_unique<ptpgm::StateTransfer>(nullptr);
  reader->readRedundancyFile(env.get(), peer.c_str());
  checkNodes(env->unicastPort);
  reader->readRedundancyFile(env.get(), commit.c_str());
  checkNodes(env->unicastPort);
  PTP2_UnicastPort_T_free(env->unicastPort);
  removeFiles();
  return 0;
}
