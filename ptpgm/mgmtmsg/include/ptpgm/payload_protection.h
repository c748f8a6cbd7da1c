// The protection of the private slave-reset and slave-upgrade commands: a check word derived from
// the send time, an 8-byte keystream built from it, and the scrambling of bytes with that
// keystream. A client holding the same two tables rebuilds the keystream from the check word and
// the two halves of the nanoseconds, which the command carries in the clear.
//
// The scrambling only shows that the sender holds the tables; it is not authentication. The
// tables are therefore not built into the program: they are provisioned on the card as a
// root-only key file, and without it the grandmaster sends no private command.
//
// Key file (text): the word table, 16 words of 8 hexadecimal digits, then the row table, 16 rows
// of 16 hexadecimal digits (8 bytes, first byte first); white space separates them. The factory
// file holds the values every client of this grandmaster is built with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ptpgm {

// The card's key file (through plat::card_path).
inline constexpr char kPayloadKeyFile[] = "/etc/ptp_payload.key";
inline constexpr std::size_t kPayloadWords = 16;
inline constexpr std::size_t kPayloadRows = 16;
inline constexpr std::size_t kKeystreamBytes = 8;

struct PayloadTables {
  std::array<std::uint32_t, kPayloadWords> words{};
  std::array<std::array<std::uint8_t, kKeystreamBytes>, kPayloadRows> rows{};
};

// The tables from the key file's text; empty when it is not exactly that layout.
std::optional<PayloadTables> parsePayloadTables(std::string_view text);
// The tables from the key file at a card path: a regular file (not a link) owned by root that
// no one else may read or write. Empty, with the reason logged (never the contents), otherwise.
std::optional<PayloadTables> loadPayloadTables(const std::string& cardPath = kPayloadKeyFile);

}  // namespace ptpgm

// The keystream of the command being built; one per daemon, used on the dispatcher only.
struct PTP2_MM_Keystream {
  std::array<std::uint8_t, ptpgm::kKeystreamBytes> bytes{};
};

// word[nanoseconds & 15] ^ seconds ^ nanoseconds.
std::uint32_t PTP2_MM_deriveCheckWord(const ptpgm::PayloadTables& tables, std::uint32_t seconds,
                                      std::uint32_t nanoseconds);
// Fills the keystream from the nanoseconds (upper and lower half) and the check word; the row
// selector it used.
std::uint32_t PTP2_MM_buildKeystream(const ptpgm::PayloadTables& tables, PTP2_MM_Keystream* keystream,
                                     std::uint16_t upper, std::uint16_t lower, std::uint32_t checkWord);
// out[i] = in[i] ^ keystream[i % 8] (the same call unscrambles; in and out may be the same);
// 0, or -1 when a pointer is null.
int PTP2_MM_scramble(const PTP2_MM_Keystream* keystream, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t length);
