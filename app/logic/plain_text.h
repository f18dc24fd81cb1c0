// Text that arrived from the network (file names, peer names, error texts that quote them),
// made safe to show as plain text in a label, a notification or a log line.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::app {

// `text` with every control character written out as an escape, so that it can neither break a
// line nor steer the terminal or the text direction: C0 controls and DEL as "\x1b", C1 controls,
// the bidirectional marks, embeddings, overrides and isolates and the Unicode line and
// paragraph separators as "\u202e". Each byte that is not valid UTF-8 becomes U+FFFD. Everything
// else, backslashes included, passes through unchanged. Uses no state; safe on any thread.
std::string plain_text(std::string_view text);

}  // namespace vantrel::app
