// The client requests on the service socket "/tmp/.cardlinkd": one request per connection,
// answered by 0xB7 on the same connection (probe records and unknown kinds get no reply).
//
// A connection is served only for root and the daemon's own user. The request is read until its
// 3 + length bytes (at most 1019) are in, waiting at most kRequestReadMs for the rest; one that
// stays incomplete, or is too short for its kind, is refused with status 255.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cardlink/context.h"
#include "platform/fd.h"

namespace cardlink {

inline constexpr const char* kServicePath = "/tmp/.cardlinkd";
inline constexpr int kRequestReadMs = 500;
// A remote status or statistics request waits up to six 1 s pauses for the far card's answer.
inline constexpr int kReplyWaits = 6;

// The channel a request for another card goes out on, when the conditions of its row hold:
// -1 when they do not (after the row's log line for the request kind).
enum class RouteFor { kStatus, kStatistic, kForward };
int ccom_route(CardLink& cl, std::uint8_t dest, RouteFor what);

// ccom_service_dispatch: the reply to one request (empty: none). complete is false when fewer
// bytes arrived than the request's length field promised.
std::vector<std::uint8_t> ccom_service_dispatch(CardLink& cl, std::span<const std::uint8_t> req, bool complete);

// The service socket, mode 0660; -1 (after its log line) when it cannot be made.
int ccom_open_service_socket();

// One accepted connection: peer check, read, dispatch, reply, close.
void ccom_serve_connection(CardLink& cl, plat::UniqueFd conn);

}  // namespace cardlink
