/*
 * Converts between bytes and Base64 text by packing groups into a 24-bit word and cutting it at
 * 6-bit or 8-bit borders. Encoding picks symbols from one of two alphabets; decoding uses reverse
 * tables built from the same alphabets at compile time. base64_decode checks symbols, length and
 * padding before it writes a byte, so its conversion loops can use table entries without testing
 * them again.
 */
#include "core/base64.hpp"

#include <array>

namespace quill::core {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotSymbol = 0xFF;

// One entry for each possible byte value, so an unsigned byte can index the table without a range
// check.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& e : t)
    e = kNotSymbol;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Kind kind) {
  const std::string_view alphabet = kind == Base64Kind::Standard ? kStandard : kUrlSafe;
  const bool pad = kind == Base64Kind::Standard;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. Without padding this is
  // an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes of "Man" form 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const std::uint32_t w =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(w >> 18) & 63]);
    out.push_back(alphabet[(w >> 12) & 63]);
    out.push_back(alphabet[(w >> 6) & 63]);
    out.push_back(alphabet[w & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits of two symbols and the rest stay zero, as the decoder demands:
  // "M" becomes "TQ==", or "TQ" without padding.
  if (rest == 1) {
    const std::uint32_t w = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(w >> 18) & 63]);
    out.push_back(alphabet[(w >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t w = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(w >> 18) & 63]);
    out.push_back(alphabet[(w >> 12) & 63]);
    out.push_back(alphabet[(w >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Kind kind) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       kind);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    Base64Kind kind) {
  const auto& table = kind == Base64Kind::Standard ? kStandardTable : kUrlSafeTable;

  // The symbols end where the trailing run of "=" begins; a "=" anywhere before that run, or any
  // byte outside the alphabet, is an invalid symbol at its own offset.
  std::size_t symbols = text.size();
  // A text of "=" alone leaves no symbols, so "====" goes on to fail the padding check.
  while (symbols > 0 && text[symbols - 1] == '=')
    --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (table[b] == kNotSymbol) return std::unexpected(invalid_symbol(b, i));
  }
  const std::size_t padding = text.size() - symbols;
  // A single leftover symbol carries 6 bits, too few for a byte. This comes before the padding
  // check, so "A===" is reported as length 1.
  if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  if (kind == Base64Kind::Standard) {
    // Two leftover symbols need 2 signs and three need 1; the outer % 4 turns the 4 of a full
    // group into 0.
    const std::size_t expected_padding = (4 - symbols % 4) % 4;
    if (padding != expected_padding) return std::unexpected(std::string("Invalid padding"));
  } else if (padding != 0) {
    return std::unexpected(std::string("Invalid padding"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t w = (std::uint32_t{table[static_cast<std::uint8_t>(text[i])]} << 18) |
                            (std::uint32_t{table[static_cast<std::uint8_t>(text[i + 1])]} << 12) |
                            (std::uint32_t{table[static_cast<std::uint8_t>(text[i + 2])]} << 6) |
                            table[static_cast<std::uint8_t>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  const std::size_t rest = symbols - i;
  // Leftover symbols sit at the top of the word as in a full group. "TQ" gives 0x4D0000, whose low
  // 16 bits are zero, and yields "M".
  if (rest >= 2) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < rest; ++k)
      w |= std::uint32_t{table[static_cast<std::uint8_t>(text[i + k])]} << (18 - 6 * k);
    // Bits below the last whole byte must be zero, otherwise two texts would decode alike.
    const std::uint32_t stray = rest == 2 ? (w & 0xFFFF) : (w & 0xFF);
    // "TR" gives 0x4D1000, leaving 0x1000 as stray bits, and fails with "Invalid last symbol 82,
    // offset 1."
    if (stray != 0) {
      const std::size_t last = i + rest - 1;
      return std::unexpected("Invalid last symbol " +
                             std::to_string(static_cast<std::uint8_t>(text[last])) + ", offset " +
                             std::to_string(last) + ".");
    }
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

} // namespace quill::core
