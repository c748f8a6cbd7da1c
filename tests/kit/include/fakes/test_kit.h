// Old name of the test kit, kept while work started before the move lands: include the kit's
// own headers (kit/card_root.h, kit/log_capture.h, kit/stepping_clock.h, kit/hex.h) instead.
#pragma once

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/stepping_clock.h"

namespace fakes {
using kit::hex_bytes;
using kit::hex_text;
using kit::LogCapture;
using kit::ScopedCardRoot;
using kit::SteppingClock;
}  // namespace fakes
