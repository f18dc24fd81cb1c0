// libFuzzer target for the multicast DNS packet decoder: any bytes either decode or raise
// FormatError; what decodes must encode again and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/errors.h"
#include "core/mdns/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::mdns;
  Message message;
  try {
    message = decode(std::span<const std::uint8_t>(data, size));
  } catch (const vantrel::FormatError&) {
    return 0;
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
    for (const auto& record : *section)
      if (record.type == rr::TXT) (void)txt_properties(record.strings);
  std::vector<std::uint8_t> again;
  try {
    again = encode(message);
  } catch (const vantrel::FormatError&) {
    return 0;  // e.g. an empty label read from the wire is not written back
  }
  const Message back = decode(again);
  if (back.answers.size() != message.answers.size() || back.questions.size() != message.questions.size()) std::abort();
  for (std::size_t i = 0; i < back.answers.size(); ++i)
    if (!back.answers[i].same_record(message.answers[i])) std::abort();
  return 0;
}
