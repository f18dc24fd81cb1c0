// The DNS message codec of the engine (RFC 1035 with the multicast DNS bits of RFC 6762):
// names as label lists, questions, the record types the engine uses, and whole messages, read
// with every bound checked and written with name compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mdns/service.h"

namespace vantrel::mdns {

// Name is a domain name as its labels, in wire case; "local" is the last label, no root label.
using Name = std::vector<std::string>;

inline constexpr std::size_t MAX_LABEL = 63;   // bytes
inline constexpr std::size_t MAX_NAME = 255;   // bytes on the wire, length bytes and root included

// ASCII case-insensitive comparison of labels and names (RFC 6762 section 16).
bool labels_equal(std::string_view a, std::string_view b);
bool names_equal(const Name& a, const Name& b);
// True when `name` ends with every label of `suffix`.
bool name_ends_with(const Name& name, const Name& suffix);
// Lower-cased "label.label." text, for map keys.
std::string name_key(const Name& name);
// "label.label." with the labels as they are (a dot inside a label is not escaped).
std::string name_text(const Name& name);
// Splits text at its dots; empty labels (the trailing dot) are dropped.
Name parse_name(std::string_view text);
// The wire length of a name: its labels with their length bytes and the root byte.
std::size_t name_wire_length(const Name& name);

namespace rr {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
}  // namespace rr

inline constexpr std::uint16_t FLAGS_RESPONSE = 0x8400;  // QR and AA
inline constexpr std::uint16_t FLAG_QR = 0x8000;
inline constexpr std::uint16_t FLAG_TC = 0x0200;

// Question is one entry of a question section; `unicast_response` is the QU bit.
struct Question {
  Name name;
  std::uint16_t type = rr::ANY;
  std::uint16_t cls = rr::CLASS_IN;
  bool unicast_response = false;
};

// Record is one resource record with its data decoded for the types the engine reads (A, PTR,
// SRV, TXT); other types keep their raw data bytes.
struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t cls = rr::CLASS_IN;
  bool cache_flush = false;
  std::uint32_t ttl = 0;  // seconds

  std::uint32_t address = 0;                 // A, host byte order
  Name target;                               // PTR target, SRV target
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> strings;          // TXT character-strings
  // Any other type; also a TXT record's data in wire form when `strings` is empty (the compact
  // form a cache keeps, one buffer instead of one object per string).
  std::vector<std::uint8_t> raw;

  // A TXT record's character-strings, from whichever form it is held in.
  std::vector<std::string> txt() const;
  // The record data as uncompressed wire bytes (the order of the probe tie-break).
  std::vector<std::uint8_t> rdata() const;
  // Same name, type, class and data (names compared without case); TTL and flags ignored.
  bool same_record(const Record& other) const;
  bool same_data(const Record& other) const;
};

// Message is one whole DNS message.
struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & FLAG_QR) != 0; }
  bool truncated() const { return (flags & FLAG_TC) != 0; }
};

// Reads one message. Throws FormatError for anything malformed: a section running past the
// end, a compression pointer that does not point backwards, a label over 63 bytes, a name
// over 255 bytes, reserved label types, record data whose length disagrees with its content.
Message decode(std::span<const std::uint8_t> bytes);

// Writes a message with name compression and no size limit.
std::vector<std::uint8_t> encode(const Message& message);

// MessageWriter builds one message piece by piece within a size limit: an entry that does not
// fit is left out whole and reported, so the caller can carry it into a following packet.
class MessageWriter {
 public:
  explicit MessageWriter(std::size_t limit, std::uint16_t id = 0, std::uint16_t flags = 0);
  enum Section { ANSWER, AUTHORITY, ADDITIONAL };
  bool add(const Question& question);
  bool add(Section section, const Record& record);
  bool empty() const;
  void set_flags(std::uint16_t flags);
  std::vector<std::uint8_t> finish();

 private:
  void write_name(const Name& name);
  void write_u16(std::uint16_t v);
  void write_u32(std::uint32_t v);
  void rollback(std::size_t size, std::size_t dictionary_size);

  std::size_t limit_;
  std::vector<std::uint8_t> out_;
  std::uint16_t counts_[4] = {0, 0, 0, 0};
  // Offsets of the name suffixes written so far, keyed by lower-cased text.
  std::unordered_map<std::string, std::uint16_t> offsets_;
  std::vector<std::string> added_;  // insertion order of offsets_, for roll-back
};

// TXT strings from properties ("key=value" or "key"); none gives the single empty string.
std::vector<std::string> txt_strings(const std::vector<TxtEntry>& properties);
// Properties from TXT strings: the first occurrence of a key wins, strings with an empty key
// are skipped (RFC 6763 section 6.4), and the single empty string means no properties.
std::vector<TxtEntry> txt_properties(const std::vector<std::string>& strings);

}  // namespace vantrel::mdns
