// Helpers shared by the DTI library's tests: a private card root, a log recorder and hex text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"

namespace dtitest {

using Bytes = std::vector<std::uint8_t>;
using LogCapture = kit::LogCapture;

// "00000002 01 00 0000" -> bytes (spaces ignored).
inline Bytes hex(std::string_view text) { return kit::hex_bytes(text); }

// Each test runs under its own card root with a /tmp folder.
class CardRootTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
};

}  // namespace dtitest
