// The service socket "/tmp/.todd": one TodServiceMessage per connection, from local programs
// and, through the card-communication daemon, from the management card's clock daemon; the
// replies of the getters on the same connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tod/todd.h"

namespace tod {

inline constexpr const char* kServiceSocketPath = "/tmp/.todd";
inline constexpr int kServiceBacklog = 5;
inline constexpr std::size_t kServiceReadMax = 100;

// The bytes a command must carry for its fields to be read (the header of 2 for the others).
std::size_t command_min_length(std::uint8_t command);

// todd_handle_request: acts on one message; the reply to send (empty: none).
std::vector<std::uint8_t> todd_handle_request(Todd& t, std::span<const std::uint8_t> msg);

// todd_service: the service thread. Creates the socket (mode 0660; on failure "Failed to create
// socket" and exit status 1) and serves until `t.stopping` is set.
void todd_service(Todd& t);

}  // namespace tod
