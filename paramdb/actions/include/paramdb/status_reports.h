// Read callbacks of paramd that answer the management card with a status report file (its path)
// or with a live value of a daemon, the network or the card: the configuration reports of the
// stored PTP and NTP settings, the PTP and NTP daemons' status, the interfaces and VLAN tables,
// the port counters, and the card's inventory, hardware and timing-engine state.
//
// Results as every read callback: 0 with the text (or, for the binary rows, the record) in out,
// -1 when a file, device, daemon or interface fails, -3 when the request is not for this card or
// this port's service, or the timing engine's own negative result. register_status_reports()
// binds them by name, each with the StatusReports object main keeps for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "paramdb/database.h"
#include "paramdb/report_file.h"

namespace paramdb {

class NetIoctl;

// The GPIO registers of the IO connector module: "/dev/gpio", opened and mapped at the first read
// (tried again at the next one when that fails) and kept for the life of the object.
class GpioMap {
 public:
  GpioMap() = default;
  ~GpioMap();
  GpioMap(const GpioMap&) = delete;
  GpioMap& operator=(const GpioMap&) = delete;
  // The word that carries the IO module code (bits 24-27, bit-reversed); false when the device
  // cannot be opened or mapped.
  bool module_word(std::uint32_t* word);

  static constexpr const char* kDevice = "/dev/gpio";
  static constexpr std::size_t kMapBytes = 4096;  // the page that holds the register block
  static constexpr std::size_t kRegisters = 0xC00;
  static constexpr std::size_t kModuleWord = 8;

 private:
  int fd_ = -1;
  void* map_ = nullptr;
};

// What the report reads keep while the daemon runs, and the interface requests they make.
struct StatusReports {
  StatusReportCounters counters;
  GpioMap gpio;
  // The kernel's interface requests (interface addresses and MACs); null: the reads that need
  // them answer from the store or fail.
  NetIoctl* net = nullptr;
};

// Configuration reports of the stored settings of card ind1, port ind2: no guard.
int istate_read_ptp_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                           std::uint16_t ind3, char* out);
int istate_read_ptp_config_unicast(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ptp_config_multicast(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                     char* out);
int istate_read_ptp_config_g82751(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ntp_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// The protocol daemon of the card's own port ind2 (card guard, then the port's packet service:
// PTP 0, NTP 2). The status reports rotate; the clients report is one file per port.
int istate_read_ptp_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                           std::uint16_t ind3, char* out);
int istate_read_ptp_clients(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// One client line of the node named by "PTP Node Client IP" (1077).
int istate_read_ptp_single_client(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// The answer of that node to a PTP management GET of management_id, as a binary value: the total
// length (16 bits), the node's IPv4 address, its VLAN id, then the answer's bytes.
int istate_read_ptp_node_mgmt(Database& db, std::uint16_t management_id, std::uint16_t ind1, std::uint16_t ind2,
                              char* out);
int istate_read_ntp_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                           std::uint16_t ind3, char* out);

// The packet ports' interfaces and VLAN rows. The interface reports serve the card's own state
// (card guard); the VLAN tables and counts answer from the store for any card and port.
int istate_read_ip_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                          std::uint16_t ind3, char* out);
int istate_read_ip_status_info(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                               std::uint16_t ind3, char* out);
int istate_read_all_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                std::uint16_t ind3, char* out);
int istate_read_all_ipv6_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                     std::uint16_t ind3, char* out);
// The current address of a port or VLAN row: the interface's while the card's own row is applied
// there (a VLAN row only while a change waits to be applied), else the stored one.
int istate_read_current_ip_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                  std::uint16_t ind3, char* out);
int istate_read_current_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                    std::uint16_t ind3, char* out);
int istate_read_current_nonfixed_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1,
                                             std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_nonfixed_vlan_count(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                    char* out);
int istate_read_current_nonfixed_ipv6_vlan_config(Database& db, std::uint16_t ind1, std::uint16_t ind2,
                                                  std::uint16_t ind3, char* out);
int istate_read_nonfixed_ipv6_vlan_count(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                         char* out);
// The FPGA's counters of port ind2 with its link speed; -1 when the FPGA does not give them.
int istate_read_ethernet_stats(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// The active port of the bonded pair (0 eth2, 1 eth3, 255 another); -3 when not bonded.
int istate_read_redund_act_port(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// The card: inventory, images, hardware, references, LEDs, uptime, IO connectors, compatibility,
// warm-up, DTI output links and the SyncE state of port ind2.
int istate_read_ioc_inventory(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                              std::uint16_t ind3, char* out);
int istate_read_ioc_image_info(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ioc_image(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_hw_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                          std::uint16_t ind3, char* out);
int istate_read_reference_info(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                               std::uint16_t ind3, char* out);
int istate_read_ioc_led(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_uptime(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// The uptime text: the seconds as a number, or days, hours and minutes.
std::string uptime_text(long seconds, bool in_seconds);
int istate_read_ioc_compatibility(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_warmup_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_dti_output_link_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                       char* out);
int istate_read_io_info(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                        std::uint16_t ind3, char* out);
int istate_read_synce_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// Binds every report read; -1 when a row was not found (0 otherwise).
int register_status_reports(Database& db, StatusReports& reports);

}  // namespace paramdb
