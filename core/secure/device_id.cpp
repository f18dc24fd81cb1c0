/*
 * Derives an id from a key and turns ids into text: of_key hashes the encoded public key, and
 * grouped and hint write out the start of that hash. hint_of_shown goes from the shown text to the
 * hint without needing the key.
 */
#include "core/secure/device_id.h"

#include "core/errors.h"
#include "core/secure/openssl.h"

namespace vantrel::secure {

std::string base32(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds up to whole characters: 16 bytes are 128 bits, and 132 / 5 gives 26.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += ALPHABET[(buffer >> bits) & 0x1f];
    }
  }
  // The last bits are padded with zeros on the right: 16 bytes leave 3 bits, shifted left by 2.
  if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 0x1f];
  return out;
}

DeviceId DeviceId::of_key(const evp_pkey_st* key) {
  init_openssl();
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) throw OtherError(openssl_error("the public key could not be encoded"));
  DeviceId id;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), id.bytes.data(), nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) throw OtherError(openssl_error("the public key could not be hashed"));
  return id;
}

std::string DeviceId::grouped() const {
  const std::string text = base32(std::span(bytes).first(SHOWN_BYTES));
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += GROUP_CHARS) {
    if (i > 0) out += '-';
    out += text.substr(i, GROUP_CHARS);
  }
  return out;
}

std::string DeviceId::hint() const { return base32(std::span(bytes).first(HINT_BYTES)); }

// Decodes and encodes again instead of cutting the text, because the 26th shown character also
// carries 2 bits of the 17th byte, where hint() has zeros. Characters past the 16th byte are still
// checked.
std::string DeviceId::hint_of_shown(std::string_view shown) {
  std::array<std::uint8_t, HINT_BYTES> first{};
  std::size_t filled = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : shown) {
    if (c == '-') continue;
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= '2' && c <= '7') value = c - '2' + 26;
    if (value < 0) return {};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (filled < first.size()) first[filled++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  return filled == first.size() ? base32(first) : std::string();
}

}  // namespace vantrel::secure
