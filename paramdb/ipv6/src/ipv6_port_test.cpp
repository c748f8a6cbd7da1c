// The IPv6 port operations, workers and row actions: golden sequences of interface requests,
// commands and outside calls.
#include "paramdb/ipv6_port.h"

#include <gtest/gtest.h>

#include "ipv6_fixture.h"

namespace paramdb::testing {
namespace {}  // namespace
}  // namespace paramdb::testing
