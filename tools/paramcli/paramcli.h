// paramcli: the operator's tool to set, read, test and list parameters of paramd.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace paramcli {

enum class Command { kSet, kGet, kTest };

// The text printed for a reply status of a command; empty when the command prints its success
// line (the value) instead.
const char* status_text(Command command, std::uint8_t status);

// Printout of a GET of the PTP node rows (1079-1082): the record bytes as received.
std::string node_record_text(const std::uint8_t* value, std::size_t size);

// Runs the interactive tool on in/out until "x" or the end of input; the exit status.
int run(std::FILE* in, std::FILE* out);

}  // namespace paramcli
