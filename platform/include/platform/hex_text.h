// Hexadecimal text in the card's files (digest files, key files): words separated by white
// space, each a fixed number of hexadecimal digits in either case, first byte first.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string_view>

namespace plat {

// The next white-space separated word of text; text moves past it. Empty at the end of text.
inline std::string_view next_word(std::string_view& text) {
  std::size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
    ++begin;
  }
  std::size_t end = begin;
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) {
    ++end;
  }
  const std::string_view word = text.substr(begin, end - begin);
  text.remove_prefix(end);
  return word;
}

// The value of one hexadecimal digit, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A word of exactly 2 x out.size() hexadecimal digits into out; false (out partly written)
// otherwise.
inline bool hex_to_bytes(std::string_view word, std::span<std::uint8_t> out) {
  if (word.size() != 2 * out.size()) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(word[2 * i]);
    const int lo = hex_digit(word[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace plat
