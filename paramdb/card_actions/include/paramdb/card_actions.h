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
// The worker threads of these actions and of the software upgrade are started through the
// database's WorkerThreads, which counts them, so that a test can wait until every one of them has
// ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "paramdb/database.h"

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
int istate_act_leap_sec(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_state(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_standby(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_image(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_reboot(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_ioc_tod_source(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                              const void* value);

// Body of the reboot thread: tells the FPGA, waits 10 s and runs "reboot".
void ioc_reboot_thread(Database& db);

// Binds the actions above to their rows. 0 when every one found its row, -1 otherwise.
int register_card_actions(Database& db);

// The worker threads of these actions and of the upgrade start through the database's
// WorkerThreads (database.h).

}  // namespace paramdb
