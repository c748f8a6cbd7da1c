// Two simulated cards (two card roots) on one machine never share a file, a socket, a message
// queue, a shared-memory block, the FPGA model or the alarms.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/card_root.h"
#include "platform/alarm_store.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/mqueue.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace plat {
namespace {

// One card's end of every resource the test compares. The member order matters: root is
// initialised from dir, and because members are destroyed in reverse order, the queue and the
// listener are closed before dir goes.
struct Card {
  kit::TempCardRoot dir;
  std::string root = dir.path();
  UniqueFd listener;
  std::unique_ptr<MessageQueue> queue;
  key_t key = 0;
  int shm_id = -1;
};

// Polls with a zero time-out, so it reports the present state and never waits. On a listening
// socket POLLIN means a connection is waiting to be accepted.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Both cards create everything under identical names before anything is checked, so a shared
// resource would hold card 1's value, or both cards' values, when card 0 is examined.
TEST(CardRoots, TwoRootsShareNothing) {
  Card cards[2];
  for (int i = 0; i < 2; ++i) {
    Card& c = cards[i];
    // Paths, queue names and keys below are resolved against the current root, so it is switched
    // before each card's calls.
    set_card_root(c.root);
    std::ofstream(card_path("/tmp/.paramd_state")) << "card " << i;
    c.listener = unix_listen("/tmp/.paramd", 5, 0600);
    ASSERT_TRUE(c.listener);
    MessageQueue::Options o;
    o.unlink_on_close = true;
    c.queue = MessageQueue::open("/IstateIntPktQueue", 4, 16, o);
    ASSERT_NE(c.queue, nullptr);
    std::uint8_t tag = static_cast<std::uint8_t>('A' + i);
    ASSERT_EQ(c.queue->send(std::span<const std::uint8_t>(&tag, 1), 1, 0), 0);
    c.key = ipc_key(12345);
    // Created exclusively: the other card's block cannot be this one.
    c.shm_id = shmget(c.key, 108, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(c.shm_id, 0) << "key " << c.key;
    void* block = shmat(c.shm_id, nullptr, 0);
    ASSERT_NE(block, reinterpret_cast<void*>(-1));
    static_cast<std::uint8_t*>(block)[0] = tag;
    // Detaching leaves the block and its contents in place for the second loop.
    shmdt(block);
    fpga::Model* m = fpga::Model::attach();
    ASSERT_NE(m, nullptr);
    m->set_engine_word(0x40000, 0xA0 + i);
    ASSERT_EQ(alarm::send(50 + i, 0, 1, 0, {}, false), 0);
  }

  EXPECT_NE(cards[0].queue->name(), cards[1].queue->name());
  EXPECT_NE(cards[0].key, cards[1].key);
  for (int i = 0; i < 2; ++i) {
    Card& c = cards[i];
    std::uint8_t tag = static_cast<std::uint8_t>('A' + i);
    set_card_root(c.root);

    std::ifstream in(card_path("/tmp/.paramd_state"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "card " + std::to_string(i));

    // A client of this card reaches this card's server only.
    UniqueFd client = unix_connect("/tmp/.paramd");
    ASSERT_TRUE(client);
    EXPECT_TRUE(readable(c.listener.get()));
    EXPECT_FALSE(readable(cards[1 - i].listener.get()));
    // Accepting takes the connection off the pending list. Left there, card 0's listener would
    // still be readable when the pass for card 1 expects it not to be.
    UniqueFd accepted(::accept(c.listener.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted);

    MqAttributes a;
    ASSERT_EQ(c.queue->attributes(a), 0);
    // One message was sent per card, so a shared queue would count 2 here.
    EXPECT_EQ(a.count, 1);
    std::uint8_t got[16] = {};
    ASSERT_EQ(c.queue->receive(got, nullptr, 0), 1);
    EXPECT_EQ(got[0], tag);

    // Without IPC_CREAT this only looks up a block, so it also shows that the key comes out the
    // same when the root is set again.
    EXPECT_EQ(shmget(ipc_key(12345), 108, 0), c.shm_id);
    void* block = shmat(c.shm_id, nullptr, SHM_RDONLY);
    ASSERT_NE(block, reinterpret_cast<void*>(-1));
    EXPECT_EQ(static_cast<std::uint8_t*>(block)[0], tag);
    shmdt(block);

    EXPECT_EQ(fpga::Model::attach()->engine_word(0x40000), 0xA0u + i);
    EXPECT_EQ(alarm::active(), (std::vector<alarm::Active>{{50u + i, 0, 0}}));
  }

  // System V blocks outlive the process that made them, so they are removed explicitly. The queues
  // remember their full names and can be unlinked after the root is cleared.
  set_card_root("");
  for (Card& c : cards) {
    shmctl(c.shm_id, IPC_RMID, nullptr);
    c.queue.reset();
  }
}

}  // namespace
}  // namespace plat
