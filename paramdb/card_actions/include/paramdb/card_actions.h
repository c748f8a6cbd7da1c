// Actions of the rows that act on the card itself: leap seconds, the card's state and standby
// role, the software image to boot, the reboot and the time-of-day source.
//
// Each action has the shape of a row action (ParamActFn): it runs in the dispatcher's thread
// for a SET, or in the loader's thread while an archive is read, and returns 0 done, -1 failed,
// -2 not supported or -3 not applicable in the current state. The parsed value is the row's:
// a uint32_t for Leap Seconds, a uint8_t for IOC State, IOC Image and TOD Source, and none for
// IOC Standby and IOC Reboot.
//
// Messages to the management card's daemons travel as short service messages (byte 0 command,
// byte 1 total length with the header, then the payload) inside card-link forwards.
//
// The worker threads of these actions and of the software upgrade are started through one
// helper that counts them, so that a test can wait until every one of them has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace paramdb {

// Short service messages to the management card (card id 0).
inline constexpr std::uint8_t kImcCardId = 0;
inline constexpr std::uint8_t kImcAlarmDaemon = 1;
inline constexpr std::uint8_t kImcTodDaemon = 7;
inline constexpr std::uint8_t kSsmTodSource = 1;    // source (0 or 1), 0
inline constexpr std::uint8_t kSsmLeapSeconds = 6;  // leap seconds (TAI - UTC), 0
inline constexpr std::uint8_t kSsmIocReboot = 15;   // this card's id, 0

// The message bytes: command, total length, payload. Empty when the payload does not fit the
// one-byte length.
std::vector<std::uint8_t> short_service_message(std::uint8_t command, std::span<const std::uint8_t> payload);

// The row actions.
int istate_act_leap_sec(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_state(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_standby(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_image(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_reboot(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_tod_source(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);

// Body of the reboot thread: tells the FPGA, waits 10 s and runs "reboot".
void ioc_reboot_thread();

// Binds the actions above to their rows. 0 when every one found its row, -1 otherwise.
int register_card_actions();

// ---- worker threads of the card actions and the upgrade ----

// Starts a detached worker thread with normal scheduling. False when it could not be started.
bool start_action_thread(const std::string& name, std::function<void()> fn);
// Replaces how worker threads are created (tests make a creation fail); an empty function
// restores the normal start. The replacement returns false for a thread it did not start.
using ActionThreadStarter = std::function<bool(const std::string& name, std::function<void()> fn)>;
void set_action_thread_starter(ActionThreadStarter starter);
// Waits (bounded, real time) until no worker thread started here is running.
bool action_threads_wait_idle(int timeout_ms);

}  // namespace paramdb
