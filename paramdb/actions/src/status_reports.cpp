/*
 * Binds the names of status and configuration reads to functions in one database, so that a GET on
 * a row with such a name runs the matching read. The reads fall into four groups by the arguments
 * they take: the database alone, the database plus the StatusReports object, the net member of
 * that object, or a fixed PTP management id. Small lambdas bring the last three groups to the
 * common getter shape of three indexes and an output buffer. They hold db and reports by
 * reference, so both must outlive the last getter call.
 */
#include "paramdb/status_reports.h"

#include "paramdb/callbacks.h"
#include "paramdb/db_bindings.h"
#include "paramdb/status_reads.h"

namespace paramdb {

int register_status_reports(Database& db, StatusReports& reports) {
  // Reads that need nothing but the database.
  static constexpr DbGetBinding kPlain[] = {
      {"istate_read_ptp_config_unicast", istate_read_ptp_config_unicast},
      {"istate_read_ptp_config_multicast", istate_read_ptp_config_multicast},
      {"istate_read_ptp_config_g82751", istate_read_ptp_config_g82751},
      {"istate_read_ntp_config", istate_read_ntp_config},
      {"istate_read_ptp_clients", istate_read_ptp_clients},
      {"istate_read_ptp_single_client", istate_read_ptp_single_client},
      {"istate_read_nonfixed_vlan_count", istate_read_nonfixed_vlan_count},
      {"istate_read_current_nonfixed_ipv6_vlan_config", istate_read_current_nonfixed_ipv6_vlan_config},
      {"istate_read_nonfixed_ipv6_vlan_count", istate_read_nonfixed_ipv6_vlan_count},
      {"istate_read_ethernet_stats", istate_read_ethernet_stats},
      {"istate_read_redund_act_port", istate_read_redund_act_port},
      {"istate_read_ioc_image_info", istate_read_ioc_image_info},
      {"istate_read_ioc_image", istate_read_ioc_image},
      {"istate_read_ioc_led", istate_read_ioc_led},
      {"istate_read_uptime", istate_read_uptime},
      {"istate_read_ioc_compatibility", istate_read_ioc_compatibility},
      {"istate_read_warmup_status", istate_read_warmup_status},
      {"istate_read_dti_output_link_status", istate_read_dti_output_link_status},
      {"istate_read_synce_status", istate_read_synce_status},
  };
  // The outcome of the first group is the starting value; the later groups only ever set it to -1,
  // so an early failure is not lost.
  int result = register_db_getters(db, kPlain);
  // Reads that keep a rotating digit or a device of the StatusReports object.
  using ReportsFn = int (*)(Database&, StatusReports&, std::uint16_t, std::uint16_t, std::uint16_t, char*);
  struct ReportsBinding {
    const char* name;
    ReportsFn fn;
  };
  const ReportsBinding kWithReports[] = {
      {"istate_read_ptp_config", istate_read_ptp_config},
      {"istate_read_ptp_status", istate_read_ptp_status},
      {"istate_read_ntp_status", istate_read_ntp_status},
      {"istate_read_ip_status", istate_read_ip_status},
      {"istate_read_ip_status_info", istate_read_ip_status_info},
      {"istate_read_all_vlan_config", istate_read_all_vlan_config},
      {"istate_read_all_ipv6_vlan_config", istate_read_all_ipv6_vlan_config},
      {"istate_read_current_ip_config", istate_read_current_ip_config},
      {"istate_read_current_vlan_config", istate_read_current_vlan_config},
      {"istate_read_current_nonfixed_vlan_config", istate_read_current_nonfixed_vlan_config},
      {"istate_read_ioc_inventory", istate_read_ioc_inventory},
      {"istate_read_hw_status", istate_read_hw_status},
      {"istate_read_reference_info", istate_read_reference_info},
      {"istate_read_io_info", istate_read_io_info},
  };
  for (const ReportsBinding& b : kWithReports) {
    // The lambda keeps its own copy of the pointer, because kWithReports is a local table that is
    // gone when the getter runs later.
    const ReportsFn fn = b.fn;
    // A return of 0 means the name was not bound. The loop still goes on, so one bad name does not
    // keep the other reads from being registered.
    if (register_param_getter(db, b.name,
                              [&db, &reports, fn](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, char* out) {
                                return fn(db, reports, i1, i2, i3, out);
                              }) == 0) {
      result = -1;
    }
  }
  // reports.net is looked up at each call and not at registration, so it may be set or exchanged
  // after this function has run.
  if (register_param_getter(db, "clock_id_from_mac",
                            [&db, &reports](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, char* out) {
                              return clock_id_from_mac(db, reports.net, i1, i2, i3, out);
                            }) == 0) {
    result = -1;
  }
  // The node management reads: one PTP management id each.
  struct NodeBinding {
    const char* name;
    std::uint16_t management_id;
  };
  constexpr NodeBinding kNodeReads[] = {
      {"istate_read_ptp_node_status", 0xC401},      // the private slave status
      {"istate_read_ptp_node_clock_desc", 0x0001},  // CLOCK_DESCRIPTION
      {"istate_read_ptp_node_null_mgmt", 0x0000},   // NULL_MANAGEMENT
      {"istate_read_ptp_node_acc_master", 0x201A},  // ACCEPTABLE_MASTER_TABLE
  };
  for (const NodeBinding& b : kNodeReads) {
    const std::uint16_t id = b.management_id;
    // One shared function serves the four names; the captured id tells them apart. The third index
    // is accepted to fit the getter shape and ignored.
    if (register_param_getter(db, b.name, [&db, id](std::uint16_t i1, std::uint16_t i2, std::uint16_t, char* out) {
          return istate_read_ptp_node_mgmt(db, id, i1, i2, out);
        }) == 0) {
      result = -1;
    }
  }
  // -1 tells that at least one binding failed, not which one; the successful ones stay in place.
  return result;
}

}  // namespace paramdb
