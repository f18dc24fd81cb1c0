/*
 * Checks the wire format of file offers and responses from both directions: encoders are compared
 * with bytes written out by hand, and decoders read strings through BufferSource or a real
 * connection through SocketSource. An offer is decoded in two steps that must keep their order,
 * decode_header for the first six bytes and decode_file_offer for the rest, while decode_response
 * reads its header itself. Failures are compared by kind and exact message, so rewording an error
 * breaks these tests. Tables at the end pin down how names are cleaned and how raw bytes are
 * quoted in messages.
 */
#include "core/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/errors.h"
#include "core/net/socket.h"

namespace vantrel {
namespace {

using namespace protocol;

// Takes integers so that zero bytes can be listed; a string built from a plain literal would end
// at the first zero. The cast keeps the low eight bits, so 0xff becomes the byte FF.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The message of the failure `f` raises, checked to be of kind E.
template <class E>
std::string failure_text(const std::function<void()>& f) {
  // An exception of another kind, or none, comes back as text that matches no expected message, so
  // the caller's one comparison checks both kind and wording and shows what happened instead.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no failure";
}

TEST(Protocol, OfferForATxtIsTheDocumentedTwentyNineBytes) {
  // Magic 4, version 1, command 1, name length 2, name 5, size 8, batch id 4, index 2 and total 2
  // bytes make 29. The size 262144 is 0x40000, hence the single 4 in the third byte from its end.
  // The id, index and total come from the default arguments 0, 0 and 1.
  const std::string expected = "VANT" + bytes({1, 1, 0, 5}) + "a.txt" + bytes({0, 0, 0, 0, 0, 4, 0, 0}) +
                               bytes({0, 0, 0, 0}) + bytes({0, 0}) + bytes({0, 1});
  EXPECT_EQ(encode_file_offer("a.txt", 262144), expected);
  EXPECT_EQ(expected.size(), 29u);
}

TEST(Protocol, OfferFieldsAreBigEndian) {
  // The bytes within each field all differ, so a swapped order shows. The comparison starts at
  // byte 6, after magic, version and command.
  const std::string offer = encode_file_offer("x", 0x0102030405060708ULL, 0xA1B2C3D4u, 0x0506, 0x0708);
  EXPECT_EQ(offer.substr(6), bytes({0, 1, 'x', 1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8}));
}

TEST(Protocol, ResponsesAreSixBytesAndOnlyAcceptOrReject) {
  EXPECT_EQ(encode_response(CMD_ACCEPT), "VANT" + bytes({1, 2}));
  EXPECT_EQ(encode_response(CMD_REJECT), "VANT" + bytes({1, 3}));
  // 258 is 0x102, whose low byte is 2, the accept command: the check must come before the value is
  // narrowed to a byte.
  for (int command : {0, 1, 4, 255, 258}) {
    EXPECT_EQ(failure_text<FormatError>([&] { encode_response(command); }),
              "Invalid response command: " + std::to_string(command));
  }
}

TEST(Protocol, NameLimitCountsUtf8Bytes) {
  const std::string too_long = "Filename too long (max 65535 bytes UTF-8)";
  // 65535 is the largest value the two-byte length field can hold; the other 24 bytes are the
  // fixed part of an offer.
  EXPECT_EQ(encode_file_offer(std::string(65535, 'a'), 1).size(), 24u + 65535u);
  EXPECT_EQ(failure_text<FormatError>([] { encode_file_offer(std::string(65536, 'a'), 1); }), too_long);

  std::string euros;  // U+20AC is three bytes in UTF-8
  // 21,845 characters of three bytes fill the limit exactly. One more is still far below 65,535
  // characters, so a limit that counted characters would let it through.
  for (int i = 0; i < 21845; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(euros.size(), 65535u);
  EXPECT_NO_THROW(encode_file_offer(euros, 1));
  euros += "\xe2\x82\xac";  // 21,846 characters, 65,538 bytes
  EXPECT_EQ(failure_text<FormatError>([&] { encode_file_offer(euros, 1); }), too_long);
}

TEST(Protocol, OfferSurvivesTheRoundTripInSplitReads) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint32_t id;
    std::uint16_t index, total;
  };
  const Case cases[] = {
      {"a.txt", 262144, 0, 0, 1},
      {"docs/report.pdf", 0, 7, 2, 3},
      {"x", 18446744073709551615ULL, 4294967295u, 5, 2},  // index beyond total decodes unchanged
      {"z", 1, 9, 0, 0},
      {"caf\xc3\xa9/\xf0\x9f\x93\x81.txt", 12, 1, 65535, 65535},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const std::string wire = encode_file_offer(c.name, c.size, c.id, c.index, c.total);
      BufferSource source(wire, step);
      EXPECT_EQ(decode_header(source), CMD_FILE_OFFER);
      // Decoding also cleans the name, so equality holds only because these names are already in
      // their cleaned form.
      EXPECT_EQ(decode_file_offer(source), (FileOffer{c.name, c.size, c.id, c.index, c.total})) << c.name;
      EXPECT_EQ(source.receive(nullptr, 0), 0u);
    }
  }
}

TEST(Protocol, HeaderFailures) {
  struct Case {
    std::string wire;
    std::string text;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", "Invalid magic bytes: b'GET ' (expected b'VANT')"},
      {bytes({0, 0, 0, 0, 1, 1}), "Invalid magic bytes: b'\\x00\\x00\\x00\\x00' (expected b'VANT')"},
      {bytes({0xff, 'A', 'B', 'C', 1, 1}), "Invalid magic bytes: b'\\xffABC' (expected b'VANT')"},
      {"vANT" + bytes({2, 1}), "Invalid magic bytes: b'vANT' (expected b'VANT')"},  // magic judged first
      {"VANT" + bytes({2, 1}), "Unsupported protocol version: 2"},
      {"VANT" + bytes({0, 2}), "Unsupported protocol version: 0"},
      {"VANT" + bytes({255, 2}), "Unsupported protocol version: 255"},
  };
  for (const auto& c : cases) {
    BufferSource source(c.wire);
    // The message quotes just the four magic bytes, however much follows them.
    EXPECT_EQ(failure_text<FormatError>([&] { decode_header(source); }), c.text);
  }
}

TEST(Protocol, HeaderReturnsAnyCommandForTheCallerToJudge) {
  for (int command : {0, 1, 2, 3, 0x7f, 0xff}) {
    const std::string wire = "VANT" + bytes({1, command});
    BufferSource source(wire);
    // Unknown commands are no error at this level; a caller such as decode_response has to check
    // the value it gets.
    EXPECT_EQ(decode_header(source), command);
  }
}

TEST(Protocol, ResponseDecoding) {
  {
    const std::string wire = encode_response(CMD_ACCEPT);
    BufferSource source(wire);
    EXPECT_EQ(decode_response(source), CMD_ACCEPT);
  }
  {
    const std::string wire = encode_response(CMD_REJECT);
    BufferSource source(wire);
    EXPECT_EQ(decode_response(source), CMD_REJECT);
  }
  // 0x01 is a valid command, but it is the offer's, so it is refused as a response just like the
  // unknown ones.
  const std::pair<int, const char*> bad[] = {{0x01, "Unexpected response command: 0x01"},
                                             {0x00, "Unexpected response command: 0x00"},
                                             {0xab, "Unexpected response command: 0xab"}};
  for (const auto& [command, text] : bad) {
    const std::string wire = "VANT" + bytes({1, command});
    BufferSource source(wire);
    EXPECT_EQ(failure_text<FormatError>([&] { decode_response(source); }), text);
  }
}

TEST(Protocol, EveryTruncationIsAClosedConnection) {
  const std::string wire = encode_file_offer("docs/a.txt", 5, 1, 0, 2);
  // The wire is 34 bytes long. Cuts 0 to 5 end inside the header and 6 to 33 inside the offer,
  // which is why both decoders run in one call; the full length is left out because it decodes.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    BufferSource source(std::string_view(wire).substr(0, cut));
    EXPECT_EQ(failure_text<ConnectionClosedError>([&] {
                decode_header(source);
                decode_file_offer(source);
              }),
              "Connection closed while reading data")
        << "cut at " << cut;
  }
}

TEST(Protocol, InvalidUtf8NameFailsBeforeLaterFieldsAreRead) {
  // The stream ends right after the name: a decoder that read on would report a closed connection.
  const std::string wire = bytes({0, 3}) + "a\xff" "b";
  BufferSource source(wire);
  EXPECT_EQ(failure_text<FormatError>([&] { decode_file_offer(source); }),
            "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
}

TEST(Protocol, EmptyNameDecodesAsUnnamedFile) {
  // The 16 zero bytes are the size, batch id, index and total (8 + 4 + 2 + 2), so the decoder
  // reaches the end of the offer.
  const std::string wire = bytes({0, 0}) + std::string(16, '\0');
  BufferSource source(wire);
  EXPECT_EQ(decode_file_offer(source).filename, "unnamed_file");
}

TEST(Protocol, SanitiserTable) {
  // Backslashes count as separators, and empty and ".." components are dropped, not resolved:
  // "a/../b" gives "a/b", not "b". Only a component that is exactly ".." goes, so "..a/b.." stays
  // whole. A drive prefix is kept. The name with a zero byte passes its length explicitly, or it
  // would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"docs\\2024\\report.pdf", "docs/2024/report.pdf"},
      {"../../Windows/win.ini", "Windows/win.ini"},
      {"/abs/x.txt", "abs/x.txt"},
      {"photos//2024/./img.jpg", "photos/2024/./img.jpg"},
      {"..", "unnamed_file"},
      {".hidden", "unnamed_file"},
      {"./.config", "unnamed_file"},
      {"", "unnamed_file"},
      {"/", "unnamed_file"},
      {"\\\\..\\", "unnamed_file"},
      {"notes/.hidden", "notes/.hidden"},
      {"C:\\x.txt", "C:/x.txt"},
      {".../a", ".../a"},
      {"a/...", "a/..."},
      {"..a/b..", "..a/b.."},
      {"a/../b", "a/b"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_filename(in), out) << in;
}

TEST(Protocol, ByteStringNotation) {
  // The notation is that of Python's bytes literals. Single quotes are the default; text with a
  // single quote but no double quote switches to double quotes, and text with both keeps single
  // quotes and escapes them inside. Bytes from 0x7f up are written in hex.
  const std::pair<std::string, std::string> cases[] = {
      {"GET ", "b'GET '"},
      {bytes({0, 0, 0, 0}), "b'\\x00\\x00\\x00\\x00'"},
      {bytes({0xff, 'A', 'B', 'C'}), "b'\\xffABC'"},
      {"it's", "b\"it's\""},
      {"'\"ab", "b'\\'\"ab'"},
      {"\"x\"", "b'\"x\"'"},
      {"a\\b", "b'a\\\\b'"},
      {"\t\n\r\x1f", "b'\\t\\n\\r\\x1f'"},
      {bytes({0x7e, 0x7f, 0x80}), "b'~\\x7f\\x80'"},
      {"", "b''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bytes_repr(in), out);
}

// The decoders over a real connection: the offer arrives in two pieces, and a peer that closes
// after part of a header is a closed connection.
TEST(Protocol, DecodesFromARealSocket) {
  net::Socket listener = net::Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen(1);
  listener.set_timeout(std::chrono::seconds(10));
  const auto port = listener.local_endpoint().port;
  const std::string wire = encode_file_offer("docs\\a.txt", 42, 3, 1, 2);

  std::thread peer([&] {
    net::Socket s = net::Socket::tcp();
    s.set_timeout(std::chrono::seconds(10));
    s.connect("127.0.0.1", port);
    // Nine bytes are the header, the name length and the first letter of the ten-byte name, so the
    // split falls inside the name and the decoder has to wait for the rest.
    s.send_all(wire.data(), 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send_all(wire.data() + 9, wire.size() - 9);
    net::Socket t = net::Socket::tcp();
    t.set_timeout(std::chrono::seconds(10));
    t.connect("127.0.0.1", port);
    // `t` leaves scope right after this, which ends its stream three bytes into the header.
    t.send_all("VAN", 3);
  });
  auto first = listener.accept();
  ASSERT_TRUE(first);
  first->socket.set_timeout(std::chrono::seconds(10));
  SocketSource source(first->socket);
  EXPECT_EQ(decode_header(source), CMD_FILE_OFFER);
  // The offer was encoded with a backslash in the name; the decoder returns it with a forward
  // slash.
  EXPECT_EQ(decode_file_offer(source), (FileOffer{"docs/a.txt", 42, 3, 1, 2}));

  auto second = listener.accept();
  ASSERT_TRUE(second);
  second->socket.set_timeout(std::chrono::seconds(10));
  // After the join the peer's sockets are gone, so the read below meets the end of the stream
  // rather than a pause.
  peer.join();
  SocketSource truncated(second->socket);
  EXPECT_EQ(failure_text<ConnectionClosedError>([&] { decode_header(truncated); }),
            "Connection closed while reading data");
}

}  // namespace
}  // namespace vantrel
