/*
 * Converts DNS messages between packet bytes and Message values, and supplies the name and TXT
 * helpers that work depends on. Incoming bytes go through decode, where one Reader moves over the
 * header, questions and records in wire order and throws FormatError at the first malformed field,
 * so no partial message gets out. Outgoing data goes through MessageWriter, which appends entries,
 * shares repeated name endings through compression pointers and takes back an entry that would
 * pass its size limit. The section counts reach the header only in finish, so it must be called
 * last.
 */
#include "core/mdns/wire.h"

#include <algorithm>

#include "core/errors.h"

namespace vantrel::mdns {

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 labels pass through
// unchanged and must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reader walks a message with every read checked against its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

  std::uint8_t u8() {
    need(1);
    return bytes_[pos_++];
  }
  std::uint16_t u16() {
    need(2);
    const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // The high half is read in its own statement because C++ does not fix which operand of | is
    // evaluated first, and each u16 call moves the position.
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  void bytes(std::size_t count, std::vector<std::uint8_t>& out) {
    need(count);
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
    pos_ += count;
  }
  std::string text(std::size_t count) {
    need(count);
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), count);
    pos_ += count;
    return s;
  }

  // A name at the current position, following compression pointers. Each pointer must point
  // before the place it was read from, so every chain ends.
  Name name() {
    Name result;
    std::size_t wire_length = 1;  // the root byte
    // Reads through a separate cursor, because following a pointer moves away from the place where
    // the next field starts.
    std::size_t at = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) throw FormatError("name runs past the end of the packet");
      const std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) throw FormatError("name runs past the end of the packet");
        // The low six bits and the next byte form an offset from the start of the message: C0 0C
        // leads to byte 12, just past the header.
        const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | bytes_[at + 1]);
        if (target >= at) throw FormatError("compression pointer does not point backwards");
        // Only the first pointer sets where reading resumes, right after its two bytes; later
        // jumps must not move it.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw FormatError("reserved label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return result;
      }
      // Counts the name as if uncompressed. This also stops a loop the backward check alone
      // allows: labels at a pointer's target can lead forward to the same pointer again, but every
      // round adds to this length until it passes the limit.
      wire_length += 1u + len;
      if (wire_length > MAX_NAME) throw FormatError("name longer than 255 bytes");
      if (at + 1 + len > bytes_.size()) throw FormatError("label runs past the end of the packet");
      result.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      at += 1u + len;
    }
  }

 private:
  void need(std::size_t count) const {
    if (count > left()) throw FormatError("packet truncated");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

Question read_question(Reader& r) {
  Question q;
  q.name = r.name();
  q.type = r.u16();
  // In a question, the top bit of the class asks for a unicast reply; in a record the same bit
  // means cache flush. It is split off so that class comparisons see only the low 15 bits.
  const std::uint16_t cls = r.u16();
  q.unicast_response = (cls & 0x8000) != 0;
  q.cls = cls & 0x7FFF;
  return q;
}

Record read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  const std::uint16_t cls = r.u16();
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.cls = cls & 0x7FFF;
  rec.ttl = r.u32();
  const std::uint16_t length = r.u16();
  if (length > r.left()) throw FormatError("record data runs past the end of the packet");
  // The end is fixed before the data is parsed, so the check after the switch catches names or
  // fields that use more or fewer bytes than the record declared.
  const std::size_t end = r.pos() + length;
  switch (rec.type) {
    case rr::A:
      if (length != 4) throw FormatError("A record of wrong length");
      rec.address = r.u32();
      break;
    case rr::PTR:
      rec.target = r.name();
      break;
    case rr::SRV:
      rec.priority = r.u16();
      rec.weight = r.u16();
      rec.port = r.u16();
      rec.target = r.name();
      break;
    case rr::TXT:
      while (r.pos() < end) {
        const std::uint8_t len = r.u8();
        // text() checks only against the end of the packet, so without this test a string could
        // take bytes from the next record.
        if (r.pos() + len > end) throw FormatError("TXT string runs past its record");
        rec.strings.push_back(r.text(len));
      }
      break;
    default:
      r.bytes(length, rec.raw);
      break;
  }
  if (r.pos() != end) throw FormatError("record data length disagrees with its content");
  return rec;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_name(std::vector<std::uint8_t>& out, const Name& name) {
  for (const auto& label : name) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

// Runs before any byte of the name is written. A label over 63 bytes would set the top bits of its
// length byte, which mark pointers and reserved types, and an empty label would read as the end of
// the name.
void check_name(const Name& name) {
  for (const auto& label : name)
    if (label.empty() || label.size() > MAX_LABEL) throw FormatError("label empty or longer than 63 bytes");
  if (name_wire_length(name) > MAX_NAME) throw FormatError("name longer than 255 bytes");
}

}  // namespace

bool labels_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool names_equal(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return labels_equal(x, y); });
}

// Compares whole labels from the end, ignoring ASCII case. A name ends with itself, and an empty
// suffix matches every name.
bool name_ends_with(const Name& name, const Name& suffix) {
  if (suffix.size() > name.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](const auto& x, const auto& y) { return labels_equal(x, y); });
}

std::string name_key(const Name& name) {
  std::string key;
  for (const auto& label : name) {
    for (char c : label) key += lower(c);
    key += '.';
  }
  return key;
}

std::string name_text(const Name& name) {
  std::string text;
  for (const auto& label : name) {
    text += label;
    text += '.';
  }
  return text;
}

// Splits at each dot and drops empty pieces, so a trailing dot makes no difference and "a..b."
// gives the two labels a and b. A dot within an instance label would split it too, so such a name
// cannot be rebuilt from its text.
Name parse_name(std::string_view text) {
  Name name;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) name.emplace_back(text.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return name;
}

// Size without compression: a length byte per label plus the root byte, so _vantrel._tcp.local.
// takes 9 + 5 + 6 + 1 = 21 bytes.
std::size_t name_wire_length(const Name& name) {
  std::size_t length = 1;
  for (const auto& label : name) length += 1 + label.size();
  return length;
}

// Writes names uncompressed, so the bytes depend on the record alone and not on the packet it came
// from or goes into.
std::vector<std::uint8_t> Record::rdata() const {
  std::vector<std::uint8_t> out;
  switch (type) {
    case rr::A:
      put_u16(out, static_cast<std::uint16_t>(address >> 16));
      put_u16(out, static_cast<std::uint16_t>(address & 0xFFFF));
      break;
    case rr::PTR:
      put_name(out, target);
      break;
    case rr::SRV:
      put_u16(out, priority);
      put_u16(out, weight);
      put_u16(out, port);
      put_name(out, target);
      break;
    case rr::TXT:
      // A TXT record may hold its data as separate strings or, with strings empty, as ready wire
      // bytes in raw; both forms give the same kind of output here.
      if (strings.empty() && !raw.empty()) return raw;
      for (const auto& s : strings) {
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      // TXT data needs at least one string, so a record without any is written as a single empty
      // one, the byte 0.
      if (strings.empty()) out.push_back(0);
      break;
    default:
      out = raw;
      break;
  }
  return out;
}

std::vector<std::string> Record::txt() const {
  if (!strings.empty() || raw.empty()) return strings;
  // The compact form was written from whole strings, so each length byte fits.
  std::vector<std::string> out;
  // Each step reads a length byte and that many characters: 3 'a' '=' 'b' 0 gives "a=b" and then
  // an empty string.
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t length = std::min<std::size_t>(raw[at], raw.size() - at - 1);
    out.emplace_back(reinterpret_cast<const char*>(raw.data()) + at + 1, length);
    at += 1 + length;
  }
  return out;
}

// Ignores TTL and the cache-flush bit, which say how to cache a record, not what it holds. Names
// inside the data compare without regard to ASCII case.
bool Record::same_data(const Record& other) const {
  if (type != other.type || cls != other.cls) return false;
  switch (type) {
    case rr::A:
      return address == other.address;
    case rr::PTR:
      return names_equal(target, other.target);
    case rr::SRV:
      return priority == other.priority && weight == other.weight && port == other.port && names_equal(target, other.target);
    case rr::TXT:
      // Compares wire bytes so that the two storage forms match, as do a record with no strings
      // and one with a single empty string. Case matters here, unlike in names.
      return rdata() == other.rdata();
    default:
      return raw == other.raw;
  }
}

bool Record::same_record(const Record& other) const { return names_equal(name, other.name) && same_data(other); }

Message decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  // The counts come in the same order as the sections that follow, and the loops below must keep
  // that order because the reader only moves forward.
  const std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Every question takes at least 5 bytes and every record 11: a count the packet cannot hold
  // is refused before anything is reserved for it.
  if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > r.left()) throw FormatError("counts larger than the packet");
  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) m.questions.push_back(read_question(r));
  for (std::uint16_t i = 0; i < an; ++i) m.answers.push_back(read_record(r));
  for (std::uint16_t i = 0; i < ns; ++i) m.authorities.push_back(read_record(r));
  for (std::uint16_t i = 0; i < ar; ++i) m.additionals.push_back(read_record(r));
  return m;
}

std::vector<std::uint8_t> encode(const Message& message) {
  // With no practical size limit, add never returns false, so its results can be ignored here.
  MessageWriter w(SIZE_MAX, message.id, message.flags);
  for (const auto& q : message.questions) w.add(q);
  for (const auto& rec : message.answers) w.add(MessageWriter::ANSWER, rec);
  for (const auto& rec : message.authorities) w.add(MessageWriter::AUTHORITY, rec);
  for (const auto& rec : message.additionals) w.add(MessageWriter::ADDITIONAL, rec);
  return w.finish();
}

MessageWriter::MessageWriter(std::size_t limit, std::uint16_t id, std::uint16_t flags) : limit_(limit) {
  write_u16(id);
  write_u16(flags);
  // Reserves the four section counts, which finish fills in, and completes the 12-byte header; the
  // first entry therefore starts at offset 12.
  for (int i = 0; i < 4; ++i) write_u16(0);
}

bool MessageWriter::empty() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3] == 0; }

void MessageWriter::set_flags(std::uint16_t flags) {
  out_[2] = static_cast<std::uint8_t>(flags >> 8);
  out_[3] = static_cast<std::uint8_t>(flags & 0xFF);
}

void MessageWriter::write_u16(std::uint16_t v) { put_u16(out_, v); }
void MessageWriter::write_u32(std::uint32_t v) {
  write_u16(static_cast<std::uint16_t>(v >> 16));
  write_u16(static_cast<std::uint16_t>(v & 0xFFFF));
}

// Looks up each remaining ending of the name, longest first, and replaces the first known one with
// a pointer. If _vantrel._tcp.local. was written at offset 12, X._vantrel._tcp.local. becomes the
// label X and the pointer C0 0C. Keys are lowercased, so a name may take on the letter case of the
// earlier copy.
void MessageWriter::write_name(const Name& name) {
  check_name(name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string key = name_key(Name(name.begin() + static_cast<std::ptrdiff_t>(i), name.end()));
    if (auto found = offsets_.find(key); found != offsets_.end()) {
      write_u16(static_cast<std::uint16_t>(0xC000 | found->second));
      return;
    }
    // A pointer has 14 bits for its offset, so endings that start at 0x4000 or later are written
    // but not remembered.
    if (out_.size() < 0x4000) {
      offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
      added_.push_back(key);
    }
    out_.push_back(static_cast<std::uint8_t>(name[i].size()));
    out_.insert(out_.end(), name[i].begin(), name[i].end());
  }
  out_.push_back(0);
}

// Forgets the endings noted since the mark as well as the bytes; otherwise later names could point
// at text that is no longer there. added_ keeps them in order of insertion, so the newest come off
// first.
void MessageWriter::rollback(std::size_t size, std::size_t dictionary_size) {
  out_.resize(size);
  while (added_.size() > dictionary_size) {
    offsets_.erase(added_.back());
    added_.pop_back();
  }
}

bool MessageWriter::add(const Question& question) {
  const std::size_t size = out_.size(), dict = added_.size();
  write_name(question.name);
  write_u16(question.type);
  write_u16(static_cast<std::uint16_t>(question.cls | (question.unicast_response ? 0x8000 : 0)));
  if (out_.size() > limit_) {
    rollback(size, dict);
    return false;
  }
  ++counts_[0];
  return true;
}

// Returns false with the writer as it was when the record does not fit, so the caller can finish
// this packet and put the record in another. Entries are only appended, so callers must add
// questions, answers, authorities and additionals in that order.
bool MessageWriter::add(Section section, const Record& record) {
  const std::size_t size = out_.size(), dict = added_.size();
  write_name(record.name);
  write_u16(record.type);
  write_u16(static_cast<std::uint16_t>(record.cls | (record.cache_flush ? 0x8000 : 0)));
  write_u32(record.ttl);
  // The data length is unknown until the target is written, since compression may shorten it, so
  // two zero bytes hold its place and are patched below.
  const std::size_t length_at = out_.size();
  write_u16(0);
  switch (record.type) {
    case rr::PTR:
      write_name(record.target);
      break;
    case rr::SRV:
      write_u16(record.priority);
      write_u16(record.weight);
      write_u16(record.port);
      // RFC 2782 asks for no compression inside SRV data; other stacks read it uncompressed.
      put_name(out_, record.target);
      break;
    case rr::TXT:
      // The length byte before each string cannot express more than 255, so this must be checked
      // before rdata() narrows the size.
      for (const auto& s : record.strings)
        if (s.size() > 255) throw FormatError("TXT string longer than 255 bytes");
      [[fallthrough]];
    default: {
      const auto data = record.rdata();
      out_.insert(out_.end(), data.begin(), data.end());
      break;
    }
  }
  const std::size_t length = out_.size() - length_at - 2;
  if (length > 0xFFFF) throw FormatError("record data too long");
  out_[length_at] = static_cast<std::uint8_t>(length >> 8);
  out_[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
  if (out_.size() > limit_) {
    rollback(size, dict);
    return false;
  }
  // Slot 0 counts questions, so record sections are shifted by one.
  ++counts_[1 + section];
  return true;
}

std::vector<std::uint8_t> MessageWriter::finish() {
  for (int i = 0; i < 4; ++i) {
    // The counts fill bytes 4 to 11, high byte first, after the id and flags.
    out_[static_cast<std::size_t>(4 + 2 * i)] = static_cast<std::uint8_t>(counts_[i] >> 8);
    out_[static_cast<std::size_t>(5 + 2 * i)] = static_cast<std::uint8_t>(counts_[i] & 0xFF);
  }
  return out_;
}

std::vector<std::string> txt_strings(const std::vector<TxtEntry>& properties) {
  std::vector<std::string> strings;
  // A key without a value is written bare, while an empty value keeps its "=", so the two stay
  // distinct on the wire.
  for (const auto& p : properties) strings.push_back(p.value ? p.key + "=" + *p.value : p.key);
  return strings;
}

std::vector<TxtEntry> txt_properties(const std::vector<std::string>& strings) {
  std::vector<TxtEntry> entries;
  for (const auto& s : strings) {
    // Only the first "=" separates, so "a=b=c" gives key a with value "b=c".
    const std::size_t eq = s.find('=');
    TxtEntry entry;
    entry.key = s.substr(0, eq);
    // Skips strings without a key, such as "=x" or the lone empty string of an empty TXT record.
    if (entry.key.empty()) continue;
    if (eq != std::string::npos) entry.value = s.substr(eq + 1);
    // The first entry for a key wins, ignoring ASCII case: from "A=1" and "a=2" only A with value
    // 1 is kept.
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const TxtEntry& e) { return labels_equal(e.key, entry.key); });
    if (!seen) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vantrel::mdns
