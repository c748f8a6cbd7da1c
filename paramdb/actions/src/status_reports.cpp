#include "paramdb/status_reports.h"

#include "paramdb/callbacks.h"

namespace paramdb {

int register_status_reports(Database& db, StatusReports& reports) {
  (void)reports;
  struct Binding {
    const char* name;
    DbGetFn fn;
  };
  // Reads that need nothing but the database.
  static constexpr Binding kPlain[] = {
      {"istate_read_ptp_config", istate_read_ptp_config},
      {"istate_read_ptp_config_unicast", istate_read_ptp_config_unicast},
      {"istate_read_ptp_config_multicast", istate_read_ptp_config_multicast},
      {"istate_read_ptp_config_g82751", istate_read_ptp_config_g82751},
      {"istate_read_ntp_config", istate_read_ntp_config},
  };
  int result = 0;
  for (const Binding& b : kPlain) {
    if (register_db_getter(db, b.name, b.fn) == 0) {
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
