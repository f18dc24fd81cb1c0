// DeviceId names one install of the program: the SHA-256 of its public key (the DER form of the
// certificate's SubjectPublicKeyInfo), so that a renewed certificate over the same key keeps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace vantrel::secure {

// `bytes` in RFC 4648 base32 (A-Z, 2-7), without padding.
std::string base32(std::span<const std::uint8_t> bytes);

struct DeviceId {
  // Bytes of the id shown to people: 20 of the 32 (160 bits, 32 base32 characters with no
  // partial one), enough that no one can make a key whose shown id matches another's, and
  // short enough to read out and compare on two screens.
  static constexpr std::size_t SHOWN_BYTES = 20;
  // Characters of one group in the shown form.
  static constexpr std::size_t GROUP_CHARS = 4;

  std::array<std::uint8_t, 32> bytes{};

  // The id of a public (or private) key. Throws OtherError when the key cannot be encoded.
  static DeviceId of_key(const evp_pkey_st* key);

  // The shown form: base32 of the first SHOWN_BYTES bytes in groups of four joined by "-",
  // for example "MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U".
  std::string grouped() const;
  // The hint announced in discovery: base32 of the first HINT_BYTES bytes, ungrouped.
  static constexpr std::size_t HINT_BYTES = 16;
  std::string hint() const;
  // The hint of the device whose shown form is `shown` (grouped or not); empty when `shown` is
  // not one (too short, or a character outside base32).
  static std::string hint_of_shown(std::string_view shown);

  bool operator==(const DeviceId&) const = default;
};

}  // namespace vantrel::secure
