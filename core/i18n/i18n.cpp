/*
 * Turns a text key into words of the current language: the key's position in KEYS is also its
 * position in each language's table, and an empty text falls back to English, then to the key
 * itself. init() reduces the system's locale name to a language code and stores that language's
 * index, which lookups read afresh, so a later set_locale() takes effect on the next t(). Named
 * values are filled in by format_template(), which hands the template back untouched when a
 * placeholder cannot be resolved.
 */
#include "core/i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/i18n/tables.h"
#include "core/log.h"

namespace vantrel::i18n {

// The order is part of the data: texts are found by position alone, so a key added, removed or
// moved here needs the same change in each language table, or texts end up under the wrong keys.
const std::array<std::string_view, KEY_COUNT> KEYS = {
    "starting",           "ready",           "error",
    "peers_on_network",   "no_peers",        "connecting",
    "waiting_acceptance", "sending",         "send_rejected",
    "send_cancelled",     "connection_refused", "connection_lost",
    "receiving",          "accept_batch",    "accept_single",
    "incoming_file",      "transfer_history", "cancel_btn",
    "start_with_windows", "about",           "open_folder",
    "pending_share_one",  "pending_share_many", "pending_share_cancel",
    "notif_file_received", "notif_file_sent", "notif_transfer_failed",
    "notif_incoming_file", "about_title",    "about_body",
    "tray_open",          "tray_about",      "tray_quit",
    "send_to",            "send_folder_to",
    "add_by_address",
    "add_by_address_title",
    "add_by_address_prompt",
    "add_by_address_ok",
    "address_checking",
    "address_invalid",
    "address_not_local",
    "address_unreachable",
    "address_already_listed",
    "added_by_hand",
    "address_copied",
    "copy_address_hint",
    "show_in_folder",
    "copy_path",
    "send_not_saved",
    "encrypted",
    "not_encrypted",
    "send_not_saved_reason",
    "encryption_failed",
    "send_unconfirmed",
    "peer_encrypted",
    "device_id",
    "key_changed",
    "send_plain_refused",
    "channel_verified",
    "channel_unverified",
    "channel_plain",
    "auto_accepted_from",
    "verify_peer",
    "pair_title",
    "pair_connecting",
    "pair_compare",
    "pair_request",
    "pair_match_question",
    "codes_match",
    "codes_differ",
    "pair_done",
    "pair_not_done",
    "pair_failed",
    "devices_title",
    "devices_empty",
    "device_paired_on",
    "auto_accept",
    "forget_device",
    "forget_device_question",
    "only_accept_encrypted",
    "only_send_encrypted",
    "only_encrypted_note",
    "peer_not_verified",
    "peer_verified",
};

// English has to stay first, because ENGLISH is index 0 and serves as both the starting language
// and the fallback. constinit has the array ready before any dynamic initialization runs.
constinit const std::array<LanguageTable, LANGUAGE_COUNT> TRANSLATIONS = {{
    {"en", &tables::EN},
    {"es", &tables::ES},
    {"fr", &tables::FR},
    {"zh", &tables::ZH},
    {"ko", &tables::KO},
    {"ja", &tables::JA},
    {"pt", &tables::PT},
    {"de", &tables::DE},
}};

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.i18n");
  return instance;
}

constexpr std::size_t ENGLISH = 0;

// The index into TRANSLATIONS of the current language. Only catalogue languages are ever
// current, so an index is the whole state and one atomic store replaces it.
std::atomic<std::size_t> _current_locale{ENGLISH};

// The match is exact and case-sensitive: "pt" is found, "PT" and "pt-BR" are not. Locale names go
// through language_for_locale_name() first.
std::optional<std::size_t> language_index(std::string_view code) {
  for (std::size_t i = 0; i < TRANSLATIONS.size(); ++i) {
    if (TRANSLATIONS[i].code == code) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> key_index(std::string_view key) {
  const auto it = std::find(KEYS.begin(), KEYS.end(), key);
  if (it == KEYS.end()) return std::nullopt;
  return static_cast<std::size_t>(it - KEYS.begin());
}

// The view returned refers to a table text or, for an unknown or untranslated key, to the caller's
// own `key`, so it must not outlive that; t() copies it at once.
std::string_view template_for(std::string_view key) {
  const auto index = key_index(key);
  if (!index) return key;
  const std::string_view local = (*TRANSLATIONS[_current_locale.load()].texts)[*index];
  if (!local.empty()) return local;
  const std::string_view english = (*TRANSLATIONS[ENGLISH].texts)[*index];
  if (!english.empty()) return english;
  return key;
}

bool is_number(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Walks the template once. With name = "a.txt", "{{{name}}}" gives "{a.txt}": the first pair
// becomes one brace, "{name}" becomes the value and the last pair becomes the closing brace.
// Inserted values are not scanned again, so braces in a file name stay as they are.
std::string format_template(std::string_view template_text, std::initializer_list<NamedValue> values) {
  std::string out;
  out.reserve(template_text.size() + 32);
  // Kept whole so that a bad placeholder late in the text does not return a half-filled result.
  const std::string unformatted(template_text);
  for (std::size_t i = 0; i < template_text.size();) {
    const char c = template_text[i];
    if (c == '{' || c == '}') {
      if (i + 1 < template_text.size() && template_text[i + 1] == c) {
        out += c;
        i += 2;
        continue;
      }
      // A lone closing brace, an unclosed opening brace, a nameless or numeric placeholder
      // and a name without a value all leave the template as written.
      if (c == '}') return unformatted;
      const std::size_t close = template_text.find('}', i + 1);
      if (close == std::string_view::npos) return unformatted;
      const std::string_view name = template_text.substr(i + 1, close - i - 1);
      if (name.empty() || is_number(name) || name.find('{') != std::string_view::npos) return unformatted;
      const auto value = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) { return v.name == name; });
      if (value == values.end()) return unformatted;
      out += value->text;
      i = close + 1;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string t(std::string_view key) { return std::string(template_for(key)); }

std::string t(std::string_view key, std::initializer_list<NamedValue> values) {
  const std::string_view text = template_for(key);
  // Without values the template is not parsed at all, so doubled braces stay doubled here.
  if (values.size() == 0) return std::string(text);
  return format_template(text, values);
}

// An unknown code switches to English; it does not keep the language set before.
void set_locale(std::string_view code) { _current_locale.store(language_index(code).value_or(ENGLISH)); }

std::string_view current_locale() { return TRANSLATIONS[_current_locale.load()].code; }

std::string_view language_for_locale_name(std::optional<std::string_view> locale_name) {
  if (!locale_name) return "en";
  std::string lower(*locale_name);
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  static constexpr std::string_view PREFIXES[] = {"zh", "ko", "ja", "es", "fr", "pt", "de"};
  for (const std::string_view prefix : PREFIXES) {
    // Only the start counts, so "pt_BR.UTF-8" and "pt-PT" both give "pt". The view returned points
    // to a literal, not into `lower`, and stays valid after the return.
    if (lower.starts_with(prefix)) return prefix;
  }
  return "en";
}

// A missing query, a missing name and an exception from the query all end in English, so language
// detection cannot stop init().
std::string_view _detect_locale(const LocaleQuery& query) {
  try {
    if (!query) return "en";
    const std::optional<std::string> name = query();
    if (!name) return "en";
    return language_for_locale_name(*name);
  } catch (...) {
    return "en";
  }
}

void init() {
  set_locale(_detect_locale());
  // Logs the language in effect after any fallback. The copy into a string supplies the
  // terminating NUL that %s needs and a view does not promise.
  logger().info("Locale: %s", std::string(current_locale()).c_str());
}

}  // namespace vantrel::i18n
