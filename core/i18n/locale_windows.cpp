// The user's default locale name on Windows: the ISO 639 language name and the ISO 3166
// country name of the user-default locale, joined by an underscore ("pt_BR").
#include <windows.h>

#include "core/i18n/i18n.h"

namespace vantrel::i18n {
namespace {

std::optional<std::string> locale_field(LCTYPE field) {
  wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
  const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, field, buffer, LOCALE_NAME_MAX_LENGTH);
  if (length <= 1) return std::nullopt;
  // ISO 639 and ISO 3166 names are plain ASCII letters.
  std::string text;
  for (int i = 0; i < length - 1; ++i) {
    if (buffer[i] > 0x7f) return std::nullopt;
    text += static_cast<char>(buffer[i]);
  }
  return text;
}

}  // namespace

std::optional<std::string> user_locale_name() {
  const std::optional<std::string> language = locale_field(LOCALE_SISO639LANGNAME);
  if (!language) return std::nullopt;
  const std::optional<std::string> country = locale_field(LOCALE_SISO3166CTRYNAME);
  if (!country) return language;
  return *language + "_" + *country;
}

}  // namespace vantrel::i18n
