// The string catalogue: every text the user sees, in eight languages, looked up by key with
// named placeholders and an English fallback.
//
//   i18n::init();                                          // once, after the log is set up
//   i18n::t("connecting", {{"host", host}, {"port", 5000}})  // "Connecting to 10.0.0.7:5000…"
//
// The catalogue is fixed at build time and read without locks; the current language is one
// atomically replaced value, so lookups may run on any thread while set_locale() runs.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::i18n {

inline constexpr std::size_t KEY_COUNT = 85;
inline constexpr std::size_t LANGUAGE_COUNT = 8;

// The keys in catalogue order; every table lists its texts in this order.
extern const std::array<std::string_view, KEY_COUNT> KEYS;

// Texts is one language's templates, in the order of KEYS.
using Texts = std::array<std::string_view, KEY_COUNT>;

// LanguageTable pairs a language code with its templates.
struct LanguageTable {
  std::string_view code;
  const Texts* texts;
};

// The catalogue: en, es, fr, zh, ko, ja, pt, de. "en" is the reference and the fallback.
extern const std::array<LanguageTable, LANGUAGE_COUNT> TRANSLATIONS;

// NamedValue is one value handed to a template: a name and its text form (integers in plain
// decimal without grouping, failures as their message).
struct NamedValue {
  NamedValue(std::string value_name, std::string_view value) : name(std::move(value_name)), text(value) {}
  NamedValue(std::string value_name, const char* value) : name(std::move(value_name)), text(value) {}
  NamedValue(std::string value_name, const std::string& value) : name(std::move(value_name)), text(value) {}
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>)
  NamedValue(std::string value_name, Integer value) : name(std::move(value_name)), text(std::to_string(value)) {}
  NamedValue(std::string value_name, const std::exception& failure)
      : name(std::move(value_name)), text(failure.what()) {}

  std::string name;
  std::string text;
};

// Selects the language from the user's default locale and logs "Locale: <code>".
void init();

// Makes `code` the current language when the catalogue has it, English otherwise.
void set_locale(std::string_view code);

// The current language code ("en" until init()).
std::string_view current_locale();

// The template of `key` in the current language (English when the language lacks it, the key
// itself when no table has it), unformatted.
std::string t(std::string_view key);

// The template of `key` with each {name} replaced by the value of that name; "{{" and "}}"
// stand for single braces; values the template does not use are ignored. When a placeholder
// has no value, or no name (empty or numeric), the whole template comes back unformatted.
std::string t(std::string_view key, std::initializer_list<NamedValue> values);

// Fills `template_text` as t() does; exposed so that the formatting rules can be checked on
// their own.
std::string format_template(std::string_view template_text, std::initializer_list<NamedValue> values);

// The language code for a locale name such as "pt_BR" or "DE_AT" (lower-cased, then tested for
// the prefixes zh, ko, ja, es, fr, pt, de in this order); "en" for anything else or nothing.
std::string_view language_for_locale_name(std::optional<std::string_view> locale_name);

// LocaleQuery returns the user's default locale name, or nothing when the system has none.
using LocaleQuery = std::function<std::optional<std::string>()>;

// The user's default locale name as the operating system reports it (per-OS implementation).
std::optional<std::string> user_locale_name();

// The language chosen at start-up: language_for_locale_name() of the query's answer; "en" when
// the query fails.
std::string_view _detect_locale(const LocaleQuery& query = user_locale_name);

}  // namespace vantrel::i18n
