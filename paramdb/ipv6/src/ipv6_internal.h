// What the IPv6 configuration's sources share. Private to this library.
#pragma once

#include <string>

namespace paramdb::detail {

// The commands that give a device its IPv6 address, the routes through its gateway in its policy
// table and its source rule (checked first; -1 and nothing run when a value fails).
int add_policy_routes(const std::string& device, const std::string& table, const std::string& address, int prefix,
                      const std::string& gateway);

}  // namespace paramdb::detail
