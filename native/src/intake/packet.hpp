// The game's telemetry datagram: its four packet variants, the Salsa20 decipherment and
// encipherment, and the field layout of the deciphered bytes.
//
// `packet_op` answers the operations "decrypt" and "packet_fields" (base64 payloads); the sample
// builder and the relay use the byte-level functions below directly, which behave exactly like
// those operations without the base64 round trip.
#pragma once

#include "core/json.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quill::intake {

inline constexpr std::uint32_t kPacketMagic = 0x47375330; // bytes "0S7G"
inline constexpr std::size_t kSeedOffset = 64;            // nonce seed, in clear on the wire
inline constexpr std::size_t kMinCipherLength = 68;       // the seed must be readable

inline constexpr std::size_t kLengthA = 296;
inline constexpr std::size_t kLengthB = 316;
inline constexpr std::size_t kLengthTilde = 344;
inline constexpr std::size_t kLengthC = 368;

// One packet variant: its letter (also the heartbeat byte that asks for it), its length and the
// 32-bit constant that, XORed with the seed, forms the first half of its nonce.
struct PacketVariant {
  char letter;
  std::size_t length;
  std::uint32_t nonce_constant;
};

// Little-endian readers of plaintext fields; the caller guarantees offset + width <= size.
inline std::uint32_t read_u32_le(std::span<const std::uint8_t> b, std::size_t off) {
  return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) |
         (std::uint32_t{b[off + 2]} << 16) | (std::uint32_t{b[off + 3]} << 24);
}
inline std::uint16_t read_u16_le(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::int16_t read_i16_le(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::int16_t>(read_u16_le(b, off));
}
inline std::int32_t read_i32_le(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::int32_t>(read_u32_le(b, off));
}
// A float32 field widened to double.
inline double read_f32_le(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<double>(std::bit_cast<float>(read_u32_le(b, off)));
}
inline void write_u32_le(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
  b[off + 2] = static_cast<std::uint8_t>(v >> 16);
  b[off + 3] = static_cast<std::uint8_t>(v >> 24);
}

// The three nonce constants, in the order in which an unknown datagram is tried.
std::span<const std::uint32_t> packet_nonce_constants();
// The variant named by its letter ("A", "B", "~", "C"), or nothing.
std::optional<PacketVariant> packet_variant(std::string_view letter);
// True for the four game lengths 296, 316, 344 and 368.
bool is_game_length(std::size_t length);

// XORs `data` in place with the game's Salsa20 keystream for the nonce (seed ^ constant, seed),
// the block counter starting at 0 at data[0].
void packet_keystream_xor(std::span<std::uint8_t> data, std::uint32_t seed,
                          std::uint32_t nonce_constant);

// One member of the plaintext layout. The table is ordered as `packet_fields_to_json` writes it,
// which is also shortest variant first.
enum class PacketFieldType : std::uint8_t {
  F32,
  U8,
  U16,
  U32,
  I16,
  I32,
  GearLow,  // low four bits of the byte
  GearHigh, // high four bits of the byte
  Text,     // four bytes, up to the first zero byte, printable ASCII only
};
struct PacketField {
  std::string_view key;
  std::uint16_t offset;
  PacketFieldType type;
  std::uint16_t min_length; // the shortest variant that carries the field
};
std::span<const PacketField> packet_layout();

// The "preferred_xor_key" reading: only a JSON integer 0..4294967295 counts (absent: nullptr).
std::optional<std::uint32_t> packet_preferred_constant(const json::value* v);

struct Decipherment {
  std::vector<std::uint8_t> plaintext; // as long as the datagram
  std::uint32_t xor_key = 0;           // the constant that matched; 0 for a clear datagram
};

// Deciphers a received datagram: a clear one (already starting with the magic) comes back as it
// is; otherwise the preferred constant (when given), then the three constants in trial order,
// each at most once. Nothing when shorter than 68 bytes or when no constant yields the magic.
std::optional<Decipherment> packet_decrypt(std::span<const std::uint8_t> datagram,
                                           std::optional<std::uint32_t> preferred_xor_key);

// The same decipherment written into `out` (at least as long as the datagram; its first
// datagram.size() bytes receive the plaintext) without allocating: the constant that matched
// (0 for a clear datagram), or nothing as above, `out` then holding no plaintext.
std::optional<std::uint32_t> packet_decrypt_into(std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out,
                                                 std::optional<std::uint32_t> preferred_xor_key);

// Enciphers the first `variant.length` bytes of `plaintext` as that variant with `seed` and writes
// the seed in clear into bytes 64..67. Nothing when the plaintext is shorter than the variant.
std::optional<std::vector<std::uint8_t>> packet_encipher(std::span<const std::uint8_t> plaintext,
                                                         const PacketVariant& variant,
                                                         std::uint32_t seed);

class MemberWriter;

// Scratch bytes that let a MemberWriter hold the whole packet-field object without the heap.
inline constexpr std::size_t kPacketFieldsScratch = 8192;

// Writes the packet-field members of the plaintext into the writer's open object; false (and
// nothing written) for a length other than the four game lengths.
bool packet_fields_write(std::span<const std::uint8_t> plaintext, MemberWriter& out);

// The layout of deciphered bytes as an ordered JSON object (length checked, magic not checked);
// "Unsupported packet size" for a length other than the four game lengths.
json::Result packet_fields_to_json(std::span<const std::uint8_t> plaintext);

// "decrypt" and "packet_fields".
json::Result packet_op(const json::value& request);

} // namespace quill::intake
