/*
 * Checks how DNS messages become bytes and how bytes become messages again. Small builders make
 * records that pass through encode and decode, and the result is compared with the input.
 * Malformed packets are laid out by hand behind a generated header and go straight to decode. The
 * remaining tests cover the size-limited writer, TXT properties and name comparison. The tests
 * share no state.
 */
#include "core/mdns/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

namespace vantrel::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Names are split at dots, so a label that itself contains a dot must be set on the record
// afterwards.
Record srv(const std::string& name, std::uint16_t port, const std::string& target) {
  Record r;
  r.name = parse_name(name);
  r.type = rr::SRV;
  r.cache_flush = true;
  r.ttl = 120;
  r.port = port;
  r.target = parse_name(target);
  return r;
}

// cache_flush keeps its default, which the round trip expects to be false: many instances share
// one PTR owner name, so one answer must not displace the others.
Record ptr(const std::string& name, const std::string& target) {
  Record r;
  r.name = parse_name(name);
  r.type = rr::PTR;
  r.ttl = 4500;
  r.target = parse_name(target);
  return r;
}

Record txt(const std::string& name, std::vector<std::string> strings) {
  Record r;
  r.name = parse_name(name);
  r.type = rr::TXT;
  r.cache_flush = true;
  r.ttl = 4500;
  r.strings = std::move(strings);
  return r;
}

Record a(const std::string& name, std::uint32_t address) {
  Record r;
  r.name = parse_name(name);
  r.type = rr::A;
  r.cache_flush = true;
  r.ttl = 120;
  r.address = address;
  return r;
}

// A header with the given counts, then `body`.
Bytes packet(std::uint16_t qd, std::uint16_t an, const Bytes& body, std::uint16_t flags = 0x8400) {
  // DNS fields are big-endian: 60000 (0xEA60) goes out as 0xEA, 0x60. The header fills 12 bytes,
  // so the body starts at offset 12, which the compression pointers in the bodies below count on.
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  Bytes out = {0, 0, hi(flags), lo(flags), hi(qd), lo(qd), hi(an), lo(an), 0, 0, 0, 0};
  for (std::uint8_t b : body) out.push_back(b);
  return out;
}

TEST(MdnsWire, MessageRoundTripKeepsEverySection) {
  Message m;
  m.id = 0x1234;
  m.flags = FLAGS_RESPONSE;
  m.questions.push_back(Question{parse_name("_vantrel._tcp.local."), rr::PTR, rr::CLASS_IN, true});
  m.answers.push_back(ptr("_vantrel._tcp.local.", "Büro.PC._vantrel._tcp.local."));
  m.authorities.push_back(srv("Büro.PC._vantrel._tcp.local.", 40123, "vantrel-abc.local."));
  m.additionals.push_back(txt("Büro.PC._vantrel._tcp.local.", {"version=1", "platform=pc", "flag"}));
  m.additionals.push_back(a("vantrel-abc.local.", 0x0A630001));
  // The instance label keeps its dot: it is one label, not two.
  m.answers[0].target = {"Büro.PC", "_vantrel", "_tcp", "local"};
  // The owners take the same label list, since parse_name would have split "Büro.PC" and they
  // would name another instance.
  m.authorities[0].name = m.answers[0].target;
  m.additionals[0].name = m.answers[0].target;

  const Message back = decode(encode(m));
  EXPECT_EQ(back.id, 0x1234);
  EXPECT_EQ(back.flags, FLAGS_RESPONSE);
  ASSERT_EQ(back.questions.size(), 1u);
  EXPECT_TRUE(back.questions[0].unicast_response);
  EXPECT_EQ(back.questions[0].type, rr::PTR);
  ASSERT_EQ(back.answers.size(), 1u);
  EXPECT_EQ(back.answers[0].target, m.answers[0].target);
  EXPECT_FALSE(back.answers[0].cache_flush);
  ASSERT_EQ(back.authorities.size(), 1u);
  EXPECT_TRUE(back.authorities[0].same_record(m.authorities[0]));
  EXPECT_TRUE(back.authorities[0].cache_flush);
  EXPECT_EQ(back.authorities[0].ttl, 120u);
  ASSERT_EQ(back.additionals.size(), 2u);
  EXPECT_EQ(back.additionals[0].strings, m.additionals[0].strings);
  EXPECT_EQ(back.additionals[1].address, 0x0A630001u);
}

TEST(MdnsWire, RepeatedSuffixesAreCompressed) {
  Message m;
  for (int i = 0; i < 5; ++i) m.answers.push_back(ptr("_vantrel._tcp.local.", "node" + std::to_string(i) + "._vantrel._tcp.local."));
  const Bytes bytes = encode(m);
  // Header, the owner name once (21 bytes), then per record: fixed fields (10), the target's
  // own label (6) and a pointer (2), and from the second record on the owner as a pointer (2).
  EXPECT_EQ(bytes.size(), 12u + 21 + 5 * (10 + 6 + 2) + 4 * 2);
  const Message back = decode(bytes);
  ASSERT_EQ(back.answers.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(name_text(back.answers[static_cast<std::size_t>(i)].target), "node" + std::to_string(i) + "._vantrel._tcp.local.");
}

// Because of the pointer, the target comes back in the owner's spelling, "X._Vantrel._TCP.local.",
// so it needs names_equal. The owner is written first and must keep its exact case.
TEST(MdnsWire, CompressionIsReadCaseInsensitivelyAndKeepsWireCase) {
  Message m;
  m.answers.push_back(ptr("_Vantrel._TCP.local.", "X._vantrel._tcp.local."));
  const Message back = decode(encode(m));
  EXPECT_EQ(name_text(back.answers[0].name), "_Vantrel._TCP.local.");
  // The target's suffix was written as a pointer to the owner's differently-cased labels.
  EXPECT_TRUE(names_equal(back.answers[0].target, parse_name("x._VANTREL._tcp.LOCAL")));
}

TEST(MdnsWire, MalformedPacketsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // One byte over the label limit. The closing bytes are the root label, type PTR and class IN, so
  // nothing else is wrong with the question.
  Bytes long_label = {64};
  long_label.insert(long_label.end(), 64, 'a');
  long_label.insert(long_label.end(), {0, 0, 12, 0, 1});
  Bytes long_name;
  // Each label is legal at 63 bytes; the total of 5 * 64 + 1 = 321 is what breaks the limit of
  // 255.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'b');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  // Some rows would parse if a single check were absent. The forward pointer leads to a
  // well-formed name at offset 14. The SRV row declares 6 bytes, which priority, weight and port
  // use up; its target is in the packet but outside the record, so reads must stop at the record's
  // end.
  const Case cases[] = {
      {"shorter than a header", {0, 0, 0x84}},
      {"pointer to itself", packet(1, 0, {0xC0, 12, 0, 12, 0, 1})},
      {"pointer forwards", packet(1, 0, {0xC0, 14, 1, 'a', 0, 0, 12, 0, 1})},
      {"pointer loop between two names", packet(2, 0, {1, 'a', 0xC0, 16, 0, 12, 0, 1, 1, 'b', 0xC0, 12, 0, 12, 0, 1})},
      {"pointer past the end", packet(1, 0, {0xC0})},
      {"label past the end", packet(1, 0, {10, 'a', 'b'})},
      {"label over 63 bytes", packet(1, 0, long_label)},
      {"reserved label type", packet(1, 0, {0x40, 0, 0, 12, 0, 1})},
      {"name over 255 bytes", packet(1, 0, long_name)},
      {"question count larger than the packet", packet(200, 0, {0, 0, 12, 0, 1})},
      {"record count larger than the packet", packet(0, 60000, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2, 3, 4})},
      {"truncated record header", packet(0, 1, {0, 0, 1, 0, 1, 0, 0})},
      {"record data past the end", packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 50, 3, 'a', '=', 'b'})},
      {"A record of 3 bytes", packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 1, 2, 3})},
      {"TXT string past its record", packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'a', 0})},
      {"SRV data longer than declared", packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 6, 0, 0, 0, 0, 0x9c, 0x40, 1, 'h', 0})},
  };
  for (const auto& c : cases) EXPECT_THROW(decode(c.bytes), FormatError) << c.what;
}

TEST(MdnsWire, EmptyResponseAndUnknownTypesDecode) {
  EXPECT_TRUE(decode(packet(0, 0, {})).answers.empty());
  // An AAAA record and an NSEC record are kept as raw data.
  const Message m = decode(packet(0, 1, {0, 0, 47, 0x80, 1, 0, 0, 0, 120, 0, 3, 0xC0, 12, 0}));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, rr::NSEC);
  // The pointer to offset 12 stays unexpanded, so these bytes have a meaning only within their own
  // packet.
  EXPECT_EQ(m.answers[0].raw, (Bytes{0xC0, 12, 0}));
}

// Writing enforces the same limits as reading. The first target has a 64-byte label; the second
// has legal labels of 60 but totals 5 * 61 + 1 = 306 bytes.
TEST(MdnsWire, NamesOverTheLimitsAreNotWritten) {
  Message m;
  m.answers.push_back(ptr("x.local.", std::string(64, 'a') + ".local."));
  EXPECT_THROW(encode(m), FormatError);
  Message n;
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'c') + ".";
  n.answers.push_back(ptr("x.local.", long_name));
  EXPECT_THROW(encode(n), FormatError);
}

TEST(MdnsWire, WriterLeavesOutWhatDoesNotFit) {
  MessageWriter w(100);
  EXPECT_TRUE(w.add(MessageWriter::ANSWER, ptr("_vantrel._tcp.local.", "first._vantrel._tcp.local.")));
  // Header and first record take 12 + 39 = 51 bytes and this record needs 100 more, so it is
  // refused. The writer stays usable: the next record needs 21 bytes and ends at 72.
  EXPECT_FALSE(w.add(MessageWriter::ANSWER, txt("second._vantrel._tcp.local.", {std::string(80, 'v')})));
  EXPECT_TRUE(w.add(MessageWriter::ANSWER, ptr("_vantrel._tcp.local.", "second._vantrel._tcp.local.")));
  const Bytes bytes = w.finish();
  EXPECT_LE(bytes.size(), 100u);
  const Message back = decode(bytes);
  ASSERT_EQ(back.answers.size(), 2u);
  // The left-out record's names were rolled back from the compression table too.
  EXPECT_EQ(name_text(back.answers[1].target), "second._vantrel._tcp.local.");
}

// The key ends at the first '='. A string without one gives nullopt, which differs from the empty
// value of "empty=". Empty keys are dropped, and of keys equal but for case the first wins. The
// binary row passes explicit lengths because a NUL would end the literal.
TEST(MdnsWire, TxtPropertiesFromStrings) {
  struct Case {
    std::vector<std::string> strings;
    std::vector<TxtEntry> expected;
  };
  const Case cases[] = {
      {{""}, {}},
      {{}, {}},
      {{"version=1", "platform=pc"}, {{"version", "1"}, {"platform", "pc"}}},
      {{"flag"}, {{"flag", std::nullopt}}},
      {{"empty="}, {{"empty", ""}}},
      {{"eq=a=b"}, {{"eq", "a=b"}}},
      {{"=novalue", "k=1"}, {{"k", "1"}}},
      {{"Name=first", "name=second"}, {{"Name", "first"}}},
      {{std::string("bin=\xff\x00", 6)}, {{"bin", std::string("\xff\x00", 2)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(txt_properties(c.strings), c.expected);
}

TEST(MdnsWire, TxtStringsFromProperties) {
  EXPECT_EQ(txt_strings({}), std::vector<std::string>{});
  EXPECT_EQ(txt_strings({{"a", "1"}, {"b", std::nullopt}, {"c", ""}}), (std::vector<std::string>{"a=1", "b", "c="}));
  // No properties travel as one zero byte, never as empty data.
  Record r = txt("x.local.", {});
  EXPECT_EQ(r.rdata(), Bytes{0});
  // The zero byte is a string of length zero, so decoding gives one empty string, not an empty
  // list; txt_properties then drops it.
  const Message back = decode(encode(Message{0, 0, {}, {r}, {}, {}}));
  EXPECT_EQ(back.answers[0].strings, std::vector<std::string>{""});
  EXPECT_TRUE(txt_properties(back.answers[0].strings).empty());
}

// Empty labels are dropped, so a trailing dot makes no difference. A suffix longer than the name
// never matches.
TEST(MdnsWire, NameHelpers) {
  EXPECT_EQ(parse_name("a.b.local."), (Name{"a", "b", "local"}));
  EXPECT_EQ(parse_name("a..local"), (Name{"a", "local"}));
  EXPECT_TRUE(names_equal(parse_name("A.Local"), parse_name("a.LOCAL.")));
  EXPECT_FALSE(names_equal(parse_name("ä.local"), parse_name("Ä.local")));  // only ASCII folds
  EXPECT_TRUE(name_ends_with(parse_name("x._vantrel._tcp.local"), parse_name("_VANTREL._tcp.local.")));
  EXPECT_FALSE(name_ends_with(parse_name("local"), parse_name("_tcp.local")));
  // The root's zero byte, then a length byte plus the text of each label: 1 + 3 + 6 = 10.
  EXPECT_EQ(name_wire_length(parse_name("ab.local")), 1u + 3 + 6);
}

}  // namespace
}  // namespace vantrel::mdns
