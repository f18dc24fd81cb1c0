// Feeds arbitrary bytes to the decoders of the transfer messages (the offer, the answers, and the
// messages that travel only inside encrypted connections), as a peer on the port could, and checks what
// the name sanitiser promises about every name it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/protocol.h"
#include "core/secure/messages.h"

namespace {

using namespace vantrel;

// Aborts (which the fuzzer reports with the input) unless `name` is a non-empty relative name
// without backslashes, empty levels or ".." levels.
void check_sanitised(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) std::abort();
  std::string_view rest = name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view level = rest.substr(0, slash);
    if (level.empty() || level == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Sanitising is idempotent: a sanitised name passes through unchanged.
  if (protocol::sanitize_filename(name) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  check_sanitised(protocol::sanitize_filename(bytes));

  // The first byte picks how the stream is split, so short reads are exercised as well.
  const std::size_t step = size > 0 ? data[0] % 8 : 0;
  const std::string_view wire = size > 0 ? bytes.substr(1) : bytes;
  protocol::BufferSource source(wire, step);
  try {
    if (protocol::decode_header(source) == protocol::CMD_FILE_OFFER) {
      const protocol::FileOffer offer = protocol::decode_file_offer(source);
      check_sanitised(offer.filename);
      // What decodes must encode back to an offer that decodes the same.
      const std::string again = protocol::encode_file_offer(offer.filename, offer.file_size, offer.batch_id,
                                                            offer.batch_index, offer.batch_total);
      protocol::BufferSource replay(again);
      if (protocol::decode_header(replay) != protocol::CMD_FILE_OFFER) std::abort();
      if (!(protocol::decode_file_offer(replay) == offer)) std::abort();
    }
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }

  protocol::BufferSource response(wire, step);
  try {
    const std::uint8_t command = protocol::decode_response(response);
    if (command != protocol::CMD_ACCEPT && command != protocol::CMD_REJECT) std::abort();
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }

  protocol::BufferSource result_source(wire, step);
  try {
    const secure::Result result = secure::decode_result(result_source);
    if (result.saved && !result.reason.empty()) std::abort();
    // A reason within the limit encodes back to the same result (a longer one only arises from
    // invalid UTF-8 replaced on the way in, and is cut when encoded).
    if (result.reason.size() <= secure::MAX_REASON_BYTES) {
      const std::string again = secure::encode_result(result);
      protocol::BufferSource replay(again);
      if (!(secure::decode_result(replay) == result)) std::abort();
    }
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }

  // The pairing messages: what decodes encodes back to the same bytes.
  protocol::BufferSource commit_source(wire, step);
  try {
    const secure::PairValue commitment = secure::decode_pair_commit(commit_source);
    const std::string again = secure::encode_pair_commit(commitment);
    protocol::BufferSource replay(again);
    if (secure::decode_pair_commit(replay) != commitment) std::abort();
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }
  protocol::BufferSource reveal_source(wire, step);
  try {
    const secure::PairValue value = secure::decode_pair_reveal(reveal_source);
    const std::string again = secure::encode_pair_reveal(value);
    protocol::BufferSource replay(again);
    if (secure::decode_pair_reveal(replay) != value) std::abort();
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }
  protocol::BufferSource confirm_source(wire, step);
  try {
    const bool yes = secure::decode_pair_confirm(confirm_source);
    const std::string again = secure::encode_pair_confirm(yes);
    if (again != wire.substr(0, again.size())) std::abort();
  } catch (const ConnectionClosedError&) {
  } catch (const FormatError&) {
  }
  return 0;
}
