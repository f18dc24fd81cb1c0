// The user's default locale name on POSIX systems: the first set of LC_ALL, LC_MESSAGES and
// LANG, the variables that decide the language of messages.
#include <cstdlib>

#include "core/i18n/i18n.h"

namespace vantrel::i18n {

std::optional<std::string> user_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

}  // namespace vantrel::i18n
