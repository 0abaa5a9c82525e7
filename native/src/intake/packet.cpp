/*
 * Turns received game datagrams into plaintext and plaintext into named JSON members, and can
 * encipher plaintext again. Decipherment takes the seed at offset 64, derives a nonce from it for
 * one candidate constant after another, and accepts the candidate under which the first four bytes
 * become the magic. The plaintext then runs through a constant field table, sorted so that writing
 * can stop at the first field the packet is too short for. packet_op wraps both steps in base64
 * and JSON, while other callers use the byte-level functions. Apart from the one-time libsodium
 * initialisation, nothing is kept between calls.
 */
#include "intake/packet.hpp"

#include "core/base64.hpp"
#include "intake/packet_members.hpp"

#include <sodium.h>

#include <array>
#include <cmath>
#include <cstring>

namespace quill::intake {
namespace {

constexpr std::uint32_t kConstantA = 0xDEADBEAF;
constexpr std::uint32_t kConstantB = 0xDEADBEEF;
constexpr std::uint32_t kConstantTilde = 0x55FABB4F;
// Three trials cover the four variants because B and C share a constant.
constexpr std::array<std::uint32_t, 3> kTrialOrder = {kConstantA, kConstantB, kConstantTilde};

// Since 'C' reuses kConstantB, the constant that matched cannot tell B from C; only the length
// does.
constexpr std::array<PacketVariant, 4> kVariants = {{
    {'A', kLengthA, kConstantA},
    {'B', kLengthB, kConstantB},
    {'~', kLengthTilde, kConstantTilde},
    {'C', kLengthC, kConstantB},
}};

// The game's key is assembled from its words when a cipher state is set up rather than kept as
// one stored value.
using Key = std::array<unsigned char, crypto_stream_salsa20_KEYBYTES>;
// The parts are 9 + 10 + 7 + 4 + 2 = 32 bytes and fill the key exactly. memcpy checks no bound
// here, so a longer part would write past the array, and a shorter one would leave zero bytes at
// the end.
Key game_key() {
  constexpr std::string_view kParts[] = {"Simulator", " Interface", " Packet", " GT7", " v"};
  Key key{};
  std::size_t at = 0;
  for (std::string_view part : kParts) {
    std::memcpy(key.data() + at, part.data(), part.size());
    at += part.size();
  }
  return key;
}
// game_key copies 32 bytes and cipher_state fills 8 nonce bytes without asking libsodium for the
// sizes, so a mismatch has to stop the build.
static_assert(crypto_stream_salsa20_KEYBYTES == 32 && crypto_stream_salsa20_NONCEBYTES == 8);

struct CipherState {
  Key key;
  std::array<unsigned char, 8> nonce;
};

// The nonce is seed ^ constant followed by the seed itself, both little-endian. Seed 1 with
// 0xDEADBEAF gives 0xDEADBEAE, hence the bytes AE BE AD DE 01 00 00 00.
CipherState cipher_state(std::uint32_t seed, std::uint32_t constant) {
  // sodium_init only selects the fastest implementation; it is idempotent and thread-safe.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  CipherState st{game_key(), {}};
  const std::uint32_t first = seed ^ constant;
  for (int i = 0; i < 4; ++i) {
    st.nonce[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first >> (8 * i));
    st.nonce[static_cast<std::size_t>(4 + i)] = static_cast<unsigned char>(seed >> (8 * i));
  }
  return st;
}

void xor_range(std::span<std::uint8_t> data, std::size_t from, const CipherState& st) {
  // `from` is a whole number of 64-byte blocks, so the block counter is from / 64.
  if (from >= data.size()) return;
  crypto_stream_salsa20_xor_ic(data.data() + from, data.data() + from, data.size() - from,
                               st.nonce.data(), from / 64, st.key.data());
}

// The size test must come first, because read_u32_le does not check bounds.
bool starts_with_magic(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && read_u32_le(b, 0) == kPacketMagic;
}

using FieldType = PacketFieldType;
using Field = PacketField;

constexpr auto F32 = FieldType::F32;
// Row order is both the order of the JSON members and a rule for packet_fields_write, which stops
// at the first row whose min_length exceeds the packet. A new field therefore belongs inside the
// group of its variant, even though offsets need not ascend there. Offset plus width must stay
// within min_length, since the readers check nothing: car_id ends at 292 + 4 = 296,
// car_category_raw at 364 + 4 = 368. Keys must be unique, as MemberWriter requires.
constexpr Field kFields[] = {
    {"position_x", 4, F32, kLengthA},
    {"position_y", 8, F32, kLengthA},
    {"position_z", 12, F32, kLengthA},
    {"velocity_x", 16, F32, kLengthA},
    {"velocity_y", 20, F32, kLengthA},
    {"velocity_z", 24, F32, kLengthA},
    {"orientation_x", 28, F32, kLengthA},
    {"orientation_y", 32, F32, kLengthA},
    {"orientation_z", 36, F32, kLengthA},
    {"orientation_w", 40, F32, kLengthA},
    {"angular_velocity_x", 44, F32, kLengthA},
    {"angular_velocity_y", 48, F32, kLengthA},
    {"angular_velocity_z", 52, F32, kLengthA},
    {"tyre_temp_fl", 96, F32, kLengthA},
    {"tyre_temp_fr", 100, F32, kLengthA},
    {"tyre_temp_rl", 104, F32, kLengthA},
    {"tyre_temp_rr", 108, F32, kLengthA},
    {"wheel_rad_s_fl", 164, F32, kLengthA},
    {"wheel_rad_s_fr", 168, F32, kLengthA},
    {"wheel_rad_s_rl", 172, F32, kLengthA},
    {"wheel_rad_s_rr", 176, F32, kLengthA},
    {"tyre_radius_fl", 180, F32, kLengthA},
    {"tyre_radius_fr", 184, F32, kLengthA},
    {"tyre_radius_rl", 188, F32, kLengthA},
    {"tyre_radius_rr", 192, F32, kLengthA},
    {"suspension_m_fl", 196, F32, kLengthA},
    {"suspension_m_fr", 200, F32, kLengthA},
    {"suspension_m_rl", 204, F32, kLengthA},
    {"suspension_m_rr", 208, F32, kLengthA},
    {"gear_ratio_1", 260, F32, kLengthA},
    {"gear_ratio_2", 264, F32, kLengthA},
    {"gear_ratio_3", 268, F32, kLengthA},
    {"gear_ratio_4", 272, F32, kLengthA},
    {"gear_ratio_5", 276, F32, kLengthA},
    {"gear_ratio_6", 280, F32, kLengthA},
    {"gear_ratio_7", 284, F32, kLengthA},
    {"gear_ratio_8", 288, F32, kLengthA},
    {"body_height_m", 56, F32, kLengthA},
    {"rpm", 60, F32, kLengthA},
    {"fuel_level", 68, F32, kLengthA},
    {"fuel_capacity", 72, F32, kLengthA},
    {"speed_mps", 76, F32, kLengthA},
    {"boost_raw", 80, F32, kLengthA},
    {"oil_pressure_bar", 84, F32, kLengthA},
    {"water_temp_c", 88, F32, kLengthA},
    {"oil_temp_c", 92, F32, kLengthA},
    {"clutch", 244, F32, kLengthA},
    {"clutch_engagement", 248, F32, kLengthA},
    {"rpm_after_clutch", 252, F32, kLengthA},
    {"transmission_top_speed_raw", 256, F32, kLengthA},
    {"packet_id", 112, FieldType::U32, kLengthA},
    {"current_lap", 116, FieldType::I16, kLengthA},
    {"total_laps", 118, FieldType::I16, kLengthA},
    {"best_lap_ms", 120, FieldType::I32, kLengthA},
    {"last_lap_ms", 124, FieldType::I32, kLengthA},
    {"time_of_day_ms", 128, FieldType::I32, kLengthA},
    {"race_position", 132, FieldType::I16, kLengthA},
    {"race_total", 134, FieldType::I16, kLengthA},
    {"rpm_alert_min", 136, FieldType::U16, kLengthA},
    {"rpm_alert_max", 138, FieldType::U16, kLengthA},
    {"calculated_max_speed", 140, FieldType::I16, kLengthA},
    {"flags", 142, FieldType::U16, kLengthA},
    {"throttle_raw", 145, FieldType::U8, kLengthA},
    {"brake_raw", 146, FieldType::U8, kLengthA},
    {"car_id", 292, FieldType::I32, kLengthA},
    {"gear", 144, FieldType::GearLow, kLengthA},
    {"suggested_gear", 144, FieldType::GearHigh, kLengthA},
    {"wheel_rotation_rad", 296, F32, kLengthB},
    {"sway_raw", 304, F32, kLengthB},
    {"heave_raw", 308, F32, kLengthB},
    {"surge_raw", 312, F32, kLengthB},
    {"throttle_filtered_raw", 316, FieldType::U8, kLengthTilde},
    {"brake_filtered_raw", 317, FieldType::U8, kLengthTilde},
    {"torque_vector_raw_fl", 320, F32, kLengthTilde},
    {"torque_vector_raw_fr", 324, F32, kLengthTilde},
    {"torque_vector_raw_rl", 328, F32, kLengthTilde},
    {"torque_vector_raw_rr", 332, F32, kLengthTilde},
    {"energy_recovery_raw", 336, F32, kLengthTilde},
    {"surface_code_fl", 344, FieldType::U8, kLengthC},
    {"surface_code_fr", 345, FieldType::U8, kLengthC},
    {"surface_code_rl", 346, FieldType::U8, kLengthC},
    {"surface_code_rr", 347, FieldType::U8, kLengthC},
    {"live_lap_ms", 348, FieldType::I32, kLengthC},
    {"wheel_steering_rad_fl", 352, F32, kLengthC},
    {"wheel_steering_rad_fr", 356, F32, kLengthC},
    {"wheelbase_m", 360, F32, kLengthC},
    {"car_category_raw", 364, FieldType::Text, kLengthC},
};

// Reads without a bounds check; the caller has already compared the packet length with
// f.min_length.
void write_field(std::span<const std::uint8_t> b, const Field& f, MemberWriter& out) {
  switch (f.type) {
  case FieldType::F32:
    // A NaN or infinite float becomes null through add_num, so the key is present either way.
    out.add_num(f.key, read_f32_le(b, f.offset));
    return;
  case FieldType::U8:
    out.add_uint(f.key, b[f.offset]);
    return;
  case FieldType::U16:
    out.add_uint(f.key, read_u16_le(b, f.offset));
    return;
  case FieldType::U32:
    out.add_uint(f.key, read_u32_le(b, f.offset));
    return;
  case FieldType::I16:
    out.add_int(f.key, read_i16_le(b, f.offset));
    return;
  case FieldType::I32:
    out.add_int(f.key, read_i32_le(b, f.offset));
    return;
  case FieldType::GearLow:
    // Two table rows share the byte at offset 144. A value of 0x53 gives gear 3 here and
    // suggested_gear 5 in the GearHigh case.
    out.add_uint(f.key, b[f.offset] & 0x0Fu);
    return;
  case FieldType::GearHigh:
    out.add_uint(f.key, b[f.offset] >> 4u);
    return;
  case FieldType::Text: {
    char text[4];
    std::size_t len = 0;
    // Bytes 'G' 'R' '3' 0 give "GR3", a leading zero gives an empty text, and four printable bytes
    // fill the buffer with no terminator, which is why the length is counted.
    for (std::size_t i = f.offset; i < f.offset + 4u && b[i] != 0; ++i) {
      // One unprintable byte before the terminator turns the whole member into null instead of a
      // shortened text. Bytes after the terminator are not looked at.
      if (b[i] < 0x20 || b[i] > 0x7E) return out.add_null(f.key);
      text[len++] = static_cast<char>(b[i]);
    }
    out.add_text(f.key, std::string_view(text, len));
    return;
  }
  }
  // Reached only by a type value outside the enumeration; the key is still written.
  out.add_null(f.key);
}

} // namespace

std::optional<std::uint32_t> packet_preferred_constant(const json::value* v) {
  if (!v) return std::nullopt;
  // Boost.JSON holds an integer as int64 or uint64 depending on its size and how it was built, so
  // both kinds are accepted. A double such as 1.0, a text, -1 and 4294967296 all count as no
  // preference.
  if (v->is_int64()) {
    const std::int64_t i = v->get_int64();
    if (i >= 0 && i <= 0xFFFFFFFFLL) return static_cast<std::uint32_t>(i);
  } else if (v->is_uint64()) {
    const std::uint64_t u = v->get_uint64();
    if (u <= 0xFFFFFFFFULL) return static_cast<std::uint32_t>(u);
  }
  return std::nullopt;
}

std::span<const PacketField> packet_layout() { return kFields; }

std::span<const std::uint32_t> packet_nonce_constants() { return kTrialOrder; }

std::optional<PacketVariant> packet_variant(std::string_view letter) {
  // Guarantees that letter[0] exists, and refuses longer texts that merely begin with a variant
  // letter.
  if (letter.size() != 1) return std::nullopt;
  for (const auto& v : kVariants)
    if (v.letter == letter[0]) return v;
  return std::nullopt;
}

bool is_game_length(std::size_t length) {
  return length == kLengthA || length == kLengthB || length == kLengthTilde || length == kLengthC;
}

// XOR with the same keystream undoes itself, so this one call both enciphers and deciphers. It
// covers bytes 64..67 too, which packet_encipher has to allow for.
void packet_keystream_xor(std::span<std::uint8_t> data, std::uint32_t seed,
                          std::uint32_t nonce_constant) {
  xor_range(data, 0, cipher_state(seed, nonce_constant));
}

// `out` must not overlap `datagram`: a rejected candidate has already overwritten the start of
// `out`, and the next one needs the original ciphertext again.
std::optional<std::uint32_t> packet_decrypt_into(std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out,
                                                 std::optional<std::uint32_t> preferred_xor_key) {
  if (datagram.size() < kMinCipherLength || out.size() < datagram.size()) return std::nullopt;
  const std::span<std::uint8_t> plain = out.first(datagram.size());
  if (starts_with_magic(datagram)) {
    std::memcpy(plain.data(), datagram.data(), datagram.size());
    return 0;
  }

  // Taken from the datagram, where it is in clear. Decipherment runs over these four bytes as
  // well, so the plaintext does not show the seed there.
  const std::uint32_t seed = read_u32_le(datagram, kSeedOffset);
  // Room for a preferred constant that is none of the known three. If kConstantB is preferred, the
  // list is B, A, tilde with a count of 3, since the loop skips the duplicate.
  std::array<std::uint32_t, 4> candidates{};
  std::size_t count = 0;
  if (preferred_xor_key) candidates[count++] = *preferred_xor_key;
  for (std::uint32_t k : kTrialOrder)
    if (!preferred_xor_key || k != *preferred_xor_key) candidates[count++] = k;

  // The length check above guarantees at least 68 bytes, so this is 64, exactly one Salsa20 block.
  const std::size_t head = std::min<std::size_t>(64, plain.size());
  for (std::size_t c = 0; c < count; ++c) {
    // Try the first keystream block alone; only an accepted constant pays for the rest.
    const CipherState st = cipher_state(seed, candidates[c]);
    crypto_stream_salsa20_xor(plain.data(), datagram.data(), head, st.nonce.data(), st.key.data());
    if (starts_with_magic(plain)) {
      // The rest continues at block counter head / 64 = 1, as if the whole datagram had been
      // deciphered in one run.
      if (plain.size() > head)
        crypto_stream_salsa20_xor_ic(plain.data() + head, datagram.data() + head,
                                     plain.size() - head, st.nonce.data(), head / 64,
                                     st.key.data());
      return candidates[c];
    }
  }
  return std::nullopt;
}

std::optional<Decipherment> packet_decrypt(std::span<const std::uint8_t> datagram,
                                           std::optional<std::uint32_t> preferred_xor_key) {
  // Repeats the check of packet_decrypt_into so that a datagram that is too short costs no
  // allocation.
  if (datagram.size() < kMinCipherLength) return std::nullopt;
  std::vector<std::uint8_t> plain(datagram.size());
  const auto key = packet_decrypt_into(datagram, plain, preferred_xor_key);
  if (!key) return std::nullopt;
  return Decipherment{std::move(plain), *key};
}

// A longer plaintext is cut: 368 bytes enciphered as variant A give 296. variant.length must be at
// least 68, because the seed is written without a bounds check.
std::optional<std::vector<std::uint8_t>> packet_encipher(std::span<const std::uint8_t> plaintext,
                                                         const PacketVariant& variant,
                                                         std::uint32_t seed) {
  if (plaintext.size() < variant.length) return std::nullopt;
  std::vector<std::uint8_t> out(plaintext.begin(),
                                plaintext.begin() + static_cast<std::ptrdiff_t>(variant.length));
  packet_keystream_xor(out, seed, variant.nonce_constant);
  // Must follow the XOR, which would otherwise encipher the seed and leave the receiver unable to
  // build the nonce. The plaintext's own bytes 64..67 are lost, so a round trip does not bring
  // them back.
  write_u32_le(out, kSeedOffset, seed);
  return out;
}

bool packet_fields_write(std::span<const std::uint8_t> plaintext, MemberWriter& out) {
  const std::size_t n = plaintext.size();
  if (!is_game_length(n)) return false;
  for (const Field& f : kFields) {
    // A 316-byte packet gets the A and B groups and stops at throttle_filtered_raw, which needs
    // 344.
    if (n < f.min_length) break; // the table is ordered by variant
    write_field(plaintext, f, out);
  }
  return true;
}

json::Result packet_fields_to_json(std::span<const std::uint8_t> plaintext) {
  // Declared before the writer that borrows it, so that it is destroyed after it.
  std::array<unsigned char, kPacketFieldsScratch> scratch;
  MemberWriter out(scratch);
  if (!packet_fields_write(plaintext, out))
    return std::unexpected(std::string("Unsupported packet size"));
  return json::value(out.finish());
}

// The payload is checked and decoded before the operation is looked at, so a request with neither
// reports the missing payload.
json::Result packet_op(const json::value& request) {
  const auto payload = json::get_string(request, "payload");
  if (!payload) return std::unexpected(std::string("Missing payload"));
  auto bytes = core::base64_decode(*payload);
  if (!bytes) return std::unexpected(bytes.error());
  const auto op = json::get_string(request, "op");
  if (op == "packet_fields") return packet_fields_to_json(*bytes);
  if (op == "decrypt") {
    auto found =
        packet_decrypt(*bytes, packet_preferred_constant(json::get(request, "preferred_xor_key")));
    // Undecipherable bytes are an ordinary answer, JSON null, and not an error.
    if (!found) return json::value(nullptr);
    json::object reply;
    reply.emplace("payload", core::base64_encode(found->plaintext));
    // A caller can send this value back as preferred_xor_key, which puts it first among the
    // candidates for the next datagram.
    reply.emplace("xor_key", std::uint64_t{found->xor_key});
    return json::value(std::move(reply));
  }
  return std::unexpected(std::string("Unknown packet operation"));
}

} // namespace quill::intake
