// Internals of libkorv_hsbd shared with its tests.
#pragma once

#include <cstdint>
#include <cstdio>

namespace korv::hsbd {

// The process-wide attachment, made on first use; nullptr when the block cannot be attached.
std::uint8_t* attach();
// Forget the attachment so that the next call attaches afresh (tests that create a new block;
// the old segment stays mapped, as the library never detaches).
void forget_attachment();
// The status print to any stream; returns the result of the last print.
int show_status(std::FILE* out);

}  // namespace korv::hsbd
