// A full configuration for the archive's tests and benchmark: every saved element holds a valid
// value other than its initial one, and every non-fixed VLAN table is full.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/validators.h"

namespace paramdb::testing {

// Elements whose archive value never loads as written: card redundancy always loads as on, and
// inputs 1 and 2 always load as off.
inline bool load_forces(const ParamDescriptor& row, std::uint16_t i1) {
  return row.id == 1049 || (row.id == 2006 && (i1 == 1 || i1 == 2));
}

// Rows that the archive writes and reads back.
inline bool archived_row(const ParamDescriptor& row) {
  constexpr std::uint16_t kNotArchived =
      ISTATE_FLAG_ACTION_ONLY | ISTATE_FLAG_LIVE | ISTATE_FLAG_NO_SAVE | ISTATE_FLAG_READ_ONLY | ISTATE_FLAG_RESERVED;
  if (row.store == nullptr || (row.flags & kNotArchived) != 0) {
    return false;
  }
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
    case ISTATE_PARAM_STRING:
    case ISTATE_PARAM_IP_CONFIG:
    case ISTATE_PARAM_VLAN:
    case ISTATE_PARAM_DYNAMIC_VLAN:
    case ISTATE_PARAM_IP_CONFIG_V6:
    case ISTATE_PARAM_VLAN_V6:
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
      return true;
    default:
      return false;
  }
}

inline std::string printf_text(const char* fmt, unsigned a, unsigned b, unsigned c, unsigned d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
  return buf;
}

// A valid text for the element that differs from its initial contents ("" when none is known).
// The row validators of the text rows (some names also have a field-check overload).
inline const ParamCheckFn kCheckIpAddr = istate_check_ip_addr;
inline const ParamCheckFn kCheckUnicastAddr = istate_check_unicast_addr;
inline const ParamCheckFn kCheckClockId = istate_check_clock_id;
inline const ParamCheckFn kCheckIpv6Addr = istate_check_ipv6_addr;

inline std::string full_config_text(Database& db, const ParamDescriptor& row, std::uint16_t i1, std::uint16_t i2,
                                    std::uint16_t i3) {
  const unsigned port = i1 * 2u + i2;  // 0-3
  switch (row.type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8: {
      long current = std::strtol(format_param_text(db, row, i1, i2, i3).c_str(), nullptr, 10);
      return std::to_string(current == row.max ? row.min : row.max);
    }
    case ISTATE_PARAM_STRING:
      if (row.check == kCheckIpAddr || row.check == kCheckUnicastAddr) {
        return printf_text("10.%u.%u.%u", 100u + port, i3 + 1u, row.id % 200u + 1u);
      }
      if (row.check == kCheckClockId) {
        return printf_text("00:11:22:33:%02X:%02X:%02X:%02X", row.id % 256u, i1, i2, i3);
      }
      if (row.check == kCheckIpv6Addr) {
        return printf_text("20010DB8000000000000%04X%04X%04X", row.id, port, i3 + 1u);
      }
      return {};
    case ISTATE_PARAM_IP_CONFIG:
      return printf_text("10.%u.%u.5,255.255.255.0,10.%u.%u.1", 30u + port, row.id % 200u, 30u + port, row.id % 200u);
    case ISTATE_PARAM_VLAN:
      return printf_text("%u,%u,10.%u.%u.1,255.255.255.0,0.0.0.0", 3001u + i3, i3 % 8u, 40u + port, i3 + 1u);
    case ISTATE_PARAM_DYNAMIC_VLAN:
      return printf_text("%u,%u,10.%u.%u.", 1u + i3, i3 % 8u, 50u + port, i3 / 200u) +
             printf_text("%u,255.255.255.0,10.%u.%u.254,172.20.0.0/16,", i3 % 200u + 1u, 50u + port, i3 / 200u) +
             std::to_string(i3 % 2u);
    case ISTATE_PARAM_IP_CONFIG_V6:
      return printf_text("20010DB80000000000000000%04X%04X,64,20010DB8000000000000000000000001", row.id, port, 0);
    case ISTATE_PARAM_VLAN_V6:
      return printf_text("%u,%u,20010DB80000000000000001%04X%04X,64,00000000000000000000000000000000", 3001u + i3,
                         i3 % 8u, port, i3 + 1u);
    case ISTATE_PARAM_DYNAMIC_VLAN_V6:
      return printf_text("%u,%u,20010DB80000000000000002%04X%04X,", 1u + i3, i3 % 8u, port, i3 + 1u) +
             printf_text("64,20010DB80000000000000002%04X0001,20010DB8000300000000000000000000/64,%u", port, i3 % 2u,
                         0);
    default:
      return {};
  }
}

// Sets the whole configuration through the rows' validators and the store's write rules.
// Returns the elements that could not be set ("id ind1 ind2 ind3 text").
inline std::vector<std::string> fill_full_config(Database& db) {
  std::vector<std::string> failed;
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& row : table) {
      if (!archived_row(row)) {
        continue;
      }
      for (std::uint16_t i1 = 0; i1 < row.ind1_count; ++i1) {
        for (std::uint16_t i2 = 0; i2 < row.ind2_count; ++i2) {
          for (std::uint16_t i3 = 0; i3 < row.ind3_count; ++i3) {
            if (load_forces(row, i1)) {
              continue;
            }
            std::string text = full_config_text(db, row, i1, i2, i3);
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back('\0');
            void* parsed = buf.data();
            if (text.empty() || row.check == nullptr || row.check(db, row, {i1, i2, i3}, buf.data(), &parsed) != 0) {
              failed.push_back(std::to_string(row.id) + " " + std::to_string(i1) + " " + std::to_string(i2) + " " +
                               std::to_string(i3) + " " + text);
              continue;
            }
            write_param_value(db, row, i1, i2, i3, parsed);
          }
        }
      }
    }
  }
  return failed;
}

}  // namespace paramdb::testing
