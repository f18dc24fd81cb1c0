#include "core/secure/device_id.h"

#include "core/errors.h"
#include "core/secure/openssl.h"

namespace vantrel::secure {

std::string base32(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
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

}  // namespace vantrel::secure
