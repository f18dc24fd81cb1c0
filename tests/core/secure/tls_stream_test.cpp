#include "core/secure/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/net/socket.h"
#include "tests/support/loopback.h"
#include "tests/support/relay.h"
#include "tests/support/temp_dir.h"

namespace vantrel::secure {
namespace {

using namespace std::chrono_literals;
using net::Socket;
using test::Relay;

constexpr std::chrono::milliseconds LIMIT = 5s;

// Bytes of a pattern that shows where a byte went missing or changed.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
  return out;
}

std::string receive_exactly(net::Stream& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = stream.receive(out.data() + got, size - got);
    if (n == 0) throw ConnectionClosedError("closed after " + std::to_string(got) + " bytes");
    got += n;
  }
  return out;
}

// Listener is a loopback listener with the test's time limit.
struct Listener : test::LoopbackListener {
  Listener() : LoopbackListener(LIMIT) {}
};

// The failure kind an operation ended with.
enum class Outcome { Ok, Closed, Timeout, Format, Other };

const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Closed: return "closed";
    case Outcome::Timeout: return "timeout";
    case Outcome::Format: return "format";
    case Outcome::Other: return "other";
  }
  return "?";
}

Outcome outcome_of(const std::function<void()>& work) {
  try {
    work();
    return Outcome::Ok;
  } catch (const ConnectionClosedError&) {
    return Outcome::Closed;
  } catch (const TimeoutError&) {
    return Outcome::Timeout;
  } catch (const FormatError&) {
    return Outcome::Format;
  } catch (const std::exception&) {
    return Outcome::Other;
  }
}

// Two installs: each its own identity and context.
class TlsStreamTest : public ::testing::Test {
 protected:
  Identity client_identity = Identity::generate();
  Identity server_identity = Identity::generate();
  TlsContext client_context{client_identity};
  TlsContext server_context{server_identity};
  Listener listener;

  struct Pair {
    std::optional<TlsStream> client;
    std::optional<TlsStream> server;
  };

  // A client and a server stream over one loopback connection.
  Pair connect_pair(const std::string& peer = "server") {
    Pair pair;
    std::exception_ptr server_failure;
    std::thread server([&] {
      try {
        pair.server.emplace(TlsStream::accept(server_context, listener.take(), LIMIT));
      } catch (...) {
        server_failure = std::current_exception();
      }
    });
    try {
      pair.client.emplace(TlsStream::connect(client_context, listener.connect(), peer, LIMIT));
    } catch (...) {
      server.join();
      throw;
    }
    server.join();
    if (server_failure) std::rethrow_exception(server_failure);
    return pair;
  }
};

TEST_F(TlsStreamTest, CarriesDataBothWaysAndEachSideSeesTheOthersDeviceId) {
  Pair pair = connect_pair();
  EXPECT_EQ(pair.client->peer_id(), server_identity.device_id());
  EXPECT_EQ(pair.server->peer_id(), client_identity.device_id());
  EXPECT_FALSE(pair.client->resumed());

  // More than the socket buffers hold, so that both sides must take turns.
  const std::string up = pattern(3 << 20, 1);
  const std::string down = pattern(1 << 20, 2);
  std::string got_up;
  std::thread server([&] {
    got_up = receive_exactly(*pair.server, up.size());
    pair.server->send_all(down.data(), down.size());
  });
  pair.client->send_all(up.data(), up.size());
  EXPECT_TRUE(receive_exactly(*pair.client, down.size()) == down);
  server.join();
  EXPECT_TRUE(got_up == up);

  // A slice of a file, as the sender sends a file's data.
  const test::TempDir dir;
  const std::string content = pattern(300000, 3);
  fs::File file = fs::File::open_read(dir.write("data.bin", content));
  EXPECT_EQ(pair.client->send_file(file, 1000, 250000), 250000u);
  EXPECT_TRUE(receive_exactly(*pair.server, 250000) == content.substr(1000, 250000));
  // Past the end of the file: only what is there.
  EXPECT_EQ(pair.client->send_file(file, 299990, 100), 10u);
  EXPECT_EQ(receive_exactly(*pair.server, 10), content.substr(299990));

  // A close with the closing alert reads as the end of the stream.
  pair.client->close();
  char byte = 0;
  EXPECT_EQ(pair.server->receive(&byte, 1), 0u);
  EXPECT_TRUE(pair.server->peer_closed());
}

TEST_F(TlsStreamTest, ConnectionCutWithoutTheClosingAlertFailsAsClosed) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading" : "writing");
    Pair pair = connect_pair();
    // No closing alert: a cut, not an end. (The server has read all the client sent, so the
    // system ends the connection in order rather than with a reset.)
    pair.server->socket().close();
    if (reading) {
      char byte = 0;
      EXPECT_THROW(pair.client->receive(&byte, 1), ConnectionClosedError);
    } else {
      // Writes succeed until the system has heard of the cut; within a few megabytes it has.
      const std::string data = pattern(1 << 20);
      EXPECT_THROW(
          for (int i = 0; i < 64; ++i) pair.client->send_all(data.data(), data.size()), ConnectionClosedError);
    }
  }
}

TEST_F(TlsStreamTest, ClientResumesAnEarlierSessionOfTheSamePeerOnly) {
  for (int round = 0; round < 2; ++round) {
    Pair pair = connect_pair("peer A");
    EXPECT_EQ(pair.client->resumed(), round > 0) << "round " << round;
    EXPECT_EQ(pair.server->resumed(), round > 0) << "round " << round;
    // Both sides still know who the other is.
    EXPECT_EQ(pair.client->peer_id(), server_identity.device_id());
    EXPECT_EQ(pair.server->peer_id(), client_identity.device_id());
    // The server's tickets reach the client with the first bytes it reads.
    pair.server->send_all("x", 1);
    EXPECT_EQ(receive_exactly(*pair.client, 1), "x");
  }
  Pair other = connect_pair("peer B");
  EXPECT_FALSE(other.client->resumed());
  // A peer whose sessions are never kept.
  Pair unnamed = connect_pair("");
  unnamed.server->send_all("x", 1);
  EXPECT_EQ(receive_exactly(*unnamed.client, 1), "x");
  EXPECT_FALSE(connect_pair("").client->resumed());
}

// The exporter's bytes are the same at both ends of one session and differ with the label and
// from one session to the next, a resumed one included.
TEST_F(TlsStreamTest, KeyingMaterialIsSharedByOneSessionAlone) {
  constexpr std::string_view LABEL = "EXPORTER-test";
  std::vector<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    Pair pair = connect_pair("exporter peer");
    pair.server->send_all("x", 1);  // hands the client its ticket for the next round
    EXPECT_EQ(receive_exactly(*pair.client, 1), "x");
    EXPECT_EQ(pair.client->resumed(), round > 0);
    const std::string client_bytes = pair.client->export_keying_material(LABEL, 32);
    EXPECT_EQ(client_bytes.size(), 32u);
    EXPECT_EQ(client_bytes, pair.server->export_keying_material(LABEL, 32));
    EXPECT_NE(client_bytes, pair.client->export_keying_material("EXPORTER-other", 32));
    seen.push_back(client_bytes);
  }
  EXPECT_NE(seen[0], seen[1]);
}

// A server given what does not start a TLS handshake, or starts one and goes on in plain text.
TEST_F(TlsStreamTest, PlainBytesFailTheHandshakeAsFormat) {
  const std::string offer = std::string("VANT\x01\x01\x00\x05hello", 13) + std::string(8, '\0') + "\x00\x00\x00\x00";
  const struct {
    const char* name;
    std::string taken_before;  // the bytes the dispatcher read first
    std::string sent;
  } cases[] = {
      {"handshake byte, then a plain offer", "\x16", offer},
      {"handshake byte read by the handshake itself, then plain", "", "\x16" + offer},
      {"a plain offer from the start", "", offer},
      {"another protocol", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket raw = listener.connect();
    raw.send_all(c.sent.data(), c.sent.size());
    Socket served = listener.take();
    EXPECT_THROW(TlsStream::accept(server_context, std::move(served), LIMIT, c.taken_before), FormatError);
  }
}

TEST_F(TlsStreamTest, ClientFacingAPlainServerFailsAsFormat) {
  std::thread plain([&] {
    Socket served = listener.take();
    char hello[5];
    served.receive(hello, sizeof hello);
    const std::string accept("VANT\x01\x02", 6);
    served.send_all(accept.data(), accept.size());
    char rest[4096];
    try {
      while (served.receive(rest, sizeof rest) > 0) {
      }
    } catch (const TransferError&) {
    }
  });
  EXPECT_THROW(TlsStream::connect(client_context, listener.connect(), "plain", LIMIT), FormatError);
  plain.join();
}

// Peers made with the library directly, speaking TLS as this channel does not take it.
TEST_F(TlsStreamTest, ServerRefusesOlderProtocolsAndClientsWithoutACertificate) {
  const struct {
    const char* name;
    int max_version;
    bool certificate;
  } cases[] = {
      {"TLS 1.2 at most", TLS1_2_VERSION, true},
      {"TLS 1.3 without a certificate", TLS1_3_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    SSL_CTX_set_max_proto_version(ctx.get(), c.max_version);
    if (c.certificate) {
      ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), client_identity.certificate()), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), client_identity.key()), 1);
    }
    Socket raw = listener.connect();
    std::thread client([&] {
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), static_cast<int>(raw.native()));
      // The socket does not block: each call is repeated while it waits for bytes (bounded).
      const auto until_done = [&](const std::function<int()>& call) {
        const auto end = std::chrono::steady_clock::now() + LIMIT;
        int result = call();
        while (result <= 0 && std::chrono::steady_clock::now() < end &&
               (SSL_get_error(ssl.get(), result) == SSL_ERROR_WANT_READ ||
                SSL_get_error(ssl.get(), result) == SSL_ERROR_WANT_WRITE)) {
          std::this_thread::sleep_for(1ms);
          result = call();
        }
        return result;
      };
      // A TLS 1.3 client finishes its side before the server has looked at its certificate:
      // the refusal arrives with the first read.
      if (until_done([&] { return SSL_connect(ssl.get()); }) == 1) {
        char byte = 0;
        until_done([&] { return SSL_read(ssl.get(), &byte, 1); });
      }
      raw.shutdown();
    });
    EXPECT_THROW(TlsStream::accept(server_context, listener.take(), LIMIT), FormatError);
    client.join();
  }
}

TEST_F(TlsStreamTest, StalledHandshakeTimesOut) {
  constexpr auto short_limit = 300ms;
  const struct {
    const char* name;
    bool server_side;   // true: the server waits on a silent client; false: the other way round
    std::string sent;   // what the silent side sends before it stops
  } cases[] = {
      {"client sends nothing", true, ""},
      {"client stops after the first byte", true, "\x16"},
      {"server accepts and says nothing", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket silent_client;
    Socket silent_server;
    const auto start = std::chrono::steady_clock::now();
    if (c.server_side) {
      silent_client = listener.connect();
      if (!c.sent.empty()) silent_client.send_all(c.sent.data(), c.sent.size());
      EXPECT_THROW(TlsStream::accept(server_context, listener.take(), short_limit), TimeoutError);
    } else {
      std::thread take([&] { silent_server = listener.take(); });
      Socket client = listener.connect();
      take.join();
      EXPECT_THROW(TlsStream::connect(client_context, std::move(client), "silent", short_limit), TimeoutError);
    }
    // The whole handshake is bounded, not each read (whose limit, the sockets' own, is LIMIT).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(TlsStreamTest, AByteChangedInFlightFailsAsFormatOrClosedNeverAsData) {
  constexpr std::size_t data_size = 200000;
  const struct {
    const char* name;
    bool upstream;          // client to server
    std::size_t position;   // of the changed byte in that direction's bytes
  } cases[] = {
      {"in the client's hello", true, 60},
      {"in the server's encrypted handshake", false, 400},
      {"in the client's data", true, 100000},
      {"in the server's data", false, 100000},
  };
  const std::string up = pattern(data_size, 4);
  const std::string down = pattern(data_size, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay forwarder(listener.port(), Relay::Flip{c.upstream, c.position});
    std::string got_up;
    std::string got_down;
    Outcome server_outcome = Outcome::Ok;
    std::thread server([&] {
      server_outcome = outcome_of([&] {
        TlsStream stream = TlsStream::accept(server_context, listener.take(), LIMIT);
        got_up = receive_exactly(stream, up.size());
        stream.send_all(down.data(), down.size());
      });
    });
    Socket socket = Socket::tcp();
    socket.set_timeout(LIMIT);
    socket.connect("127.0.0.1", forwarder.port());
    const Outcome client_outcome = outcome_of([&] {
      TlsStream stream = TlsStream::connect(client_context, std::move(socket), "", LIMIT);
      stream.send_all(up.data(), up.size());
      got_down = receive_exactly(stream, down.size());
    });
    server.join();
    EXPECT_TRUE(forwarder.flipped());
    // The side that read the changed byte (or the other, once its peer gave up) fails; nothing
    // waits out a time limit, and no side takes changed data for good data.
    const bool client_ok = client_outcome == Outcome::Ok;
    const bool server_ok = server_outcome == Outcome::Ok;
    EXPECT_FALSE(client_ok && server_ok) << "client " << name(client_outcome) << ", server " << name(server_outcome);
    for (const Outcome outcome : {client_outcome, server_outcome}) {
      EXPECT_TRUE(outcome == Outcome::Ok || outcome == Outcome::Format || outcome == Outcome::Closed)
          << name(outcome);
    }
    if (server_ok) {
      EXPECT_TRUE(got_up == up);
    }
    if (client_ok) {
      EXPECT_TRUE(got_down == down);
    }
  }
}

}  // namespace
}  // namespace vantrel::secure
