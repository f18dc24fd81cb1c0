/*
 * Checks the text catalogue and the lookups built on it. The Catalogue tests read the tables
 * directly by language index and key position, and hold every language to the placeholders of the
 * English text. The Lookup and LocaleSelection tests go through t, format_template, set_locale and
 * the choice of a language from a locale name. The current language outlasts a single test, so
 * tests that change it hold a LocaleGuard.
 */
#include "core/i18n/i18n.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/about_config.h"
#include "tests/support/log_capture.h"

namespace vantrel::i18n {
namespace {

// LocaleGuard puts English back after a test that changes the language.
class LocaleGuard {
 public:
  LocaleGuard() = default;
  // Runs on every way out of the test body, including an ASSERT that returns early.
  ~LocaleGuard() { set_locale("en"); }
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;
};

// The placeholder names of a template, in order of appearance.
std::multiset<std::string> placeholders(std::string_view text) {
  // A multiset keeps repeats but not positions, so a translation may reorder its placeholders but
  // not drop or double one. "{host}:{port}" gives host and port; an opening brace with no closing
  // one ends the search.
  std::multiset<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    names.insert(std::string(text.substr(open + 1, close - open - 1)));
  }
  return names;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // For the last line end is npos, and substr cuts the huge length down to what is left. An
    // empty text gives one empty line, and a final newline gives an empty last line.
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::size_t key_position(std::string_view key) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i] == key) return i;
  }
  // The failure is recorded without stopping the test, and 0 is a valid index, so callers can go
  // on.
  ADD_FAILURE() << "no key " << key;
  return 0;
}

TEST(Catalogue, LanguagesInOrderAndKeysUnique) {
  const std::vector<std::string_view> codes = {"en", "es", "fr", "zh", "ko", "ja", "pt", "de"};
  ASSERT_EQ(TRANSLATIONS.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(TRANSLATIONS[i].code, codes[i]);
  // A repeated key would make the set smaller than KEY_COUNT. key_position would also find only
  // the first of the two.
  EXPECT_EQ(std::set<std::string_view>(KEYS.begin(), KEYS.end()).size(), KEY_COUNT);
  EXPECT_EQ(KEYS.front(), "starting");
  EXPECT_EQ(KEYS.back(), "peer_verified");
}

// Every text of every language is non-empty, valid for lookup and carries exactly the
// placeholders of its English text.
TEST(Catalogue, EveryTableCompleteWithTheEnglishPlaceholders) {
  const Texts& english = *TRANSLATIONS[0].texts;
  for (const LanguageTable& table : TRANSLATIONS) {
    for (std::size_t k = 0; k < KEY_COUNT; ++k) {
      const std::string_view text = (*table.texts)[k];
      EXPECT_FALSE(text.empty()) << table.code << " " << KEYS[k];
      EXPECT_EQ(placeholders(text), placeholders(english[k])) << table.code << " " << KEYS[k];
      // An ellipsis has to be the single character U+2026, not three dots.
      EXPECT_EQ(text.find("..."), std::string_view::npos) << table.code << " " << KEYS[k];
    }
  }
}

// Keys that carry the same text in every language, and the characters that must not be
// replaced by ASCII look-alikes.
TEST(Catalogue, SharedTextsAndSpecialCharacters) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"incoming_file", "notif_incoming_file"}, {"cancel_btn", "pending_share_cancel"}, {"about", "tray_about"}};
  for (const LanguageTable& table : TRANSLATIONS) {
    const Texts& texts = *table.texts;
    for (const auto& [a, b] : same) EXPECT_EQ(texts[key_position(a)], texts[key_position(b)]) << table.code << " " << a;
    EXPECT_TRUE(texts[key_position("cancel_btn")].starts_with("\u2715 ")) << table.code;
    EXPECT_TRUE(texts[key_position("open_folder")].starts_with("\U0001F4C1 ")) << table.code;
    EXPECT_TRUE(texts[key_position("starting")].ends_with("\u2026")) << table.code;
    EXPECT_NE(texts[key_position("ready")].find(" \u2014 "), std::string_view::npos) << table.code;
  }
  const Texts& pt = *TRANSLATIONS[6].texts;
  EXPECT_EQ(pt[key_position("notif_file_received")], pt[key_position("incoming_file")]);
}

TEST(Catalogue, AboutTextHasFourteenLinesInEveryLanguage) {
  // Row i is matched with TRANSLATIONS[i], so the rows keep the catalogue's order. Spacing and
  // colon belong to the language: French has a space before the colon, Chinese and Japanese use a
  // full-width colon with no space after it.
  const std::pair<std::string_view, std::string_view> phone_labels[] = {
      {"en", "Phone: "}, {"es", "Teléfono: "}, {"fr", "Téléphone : "}, {"zh", "电话："},
      {"ko", "전화: "},   {"ja", "電話："},      {"pt", "Telefone: "},    {"de", "Telefon: "},
  };
  for (std::size_t i = 0; i < TRANSLATIONS.size(); ++i) {
    const std::string_view body = (*TRANSLATIONS[i].texts)[key_position("about_body")];
    const std::vector<std::string> got = lines(body);
    // Fatal on purpose, because the checks below index up to got[13].
    ASSERT_EQ(got.size(), 14u) << TRANSLATIONS[i].code;
    EXPECT_EQ(got[0], "Vantrel v1.0.0");
    EXPECT_FALSE(got[1].empty());
    for (const std::size_t blank : {2, 4, 8, 12}) EXPECT_EQ(got[blank], "") << TRANSLATIONS[i].code << " " << blank;
    EXPECT_EQ(got[3], VANTREL_ABOUT_CREDIT);
    EXPECT_EQ(got[5], std::string(phone_labels[i].second) + VANTREL_ABOUT_PHONE) << TRANSLATIONS[i].code;
    EXPECT_TRUE(got[6].ends_with(VANTREL_ABOUT_EMAIL));
    EXPECT_TRUE(got[7].ends_with(VANTREL_ABOUT_WEB));
    EXPECT_EQ(got[9], VANTREL_ABOUT_ADDRESS1);
    EXPECT_EQ(got[10], VANTREL_ABOUT_ADDRESS2);
    EXPECT_EQ(got[11], VANTREL_ABOUT_ADDRESS3);
    EXPECT_NE(got[13].find(" \u2014 "), std::string::npos);
  }
}

TEST(Lookup, FallbacksAndFormatting) {
  LocaleGuard guard;
  // The rows below call t while the array is being built, so the language must be set before it.
  set_locale("en");
  struct Case {
    std::string got;
    std::string expected;
  };
  // A template is filled completely or not at all: with host but no port, the connecting text
  // keeps both placeholders. Surplus values are ignored, numbers get no digit grouping, and an
  // exception supplies its what() text.
  const Case cases[] = {
      {t("no_such_key"), "no_such_key"},
      {t("no_such_key", {{"x", 1}}), "no_such_key"},
      {t("error"), "Error: {error}"},
      {t("connecting", {{"host", "10.0.0.7"}}), "Connecting to {host}:{port}…"},
      {t("connecting", {{"host", "10.0.0.7"}, {"port", 5000}}), "Connecting to 10.0.0.7:5000…"},
      {t("pending_share_one", {{"count", 1}}), "Ready to share 1 file — tap a peer to send"},
      {t("pending_share_many", {{"count", 1234567}}), "Ready to share 1234567 files — tap a peer to send"},
      {t("error", {{"error", std::runtime_error("disk full")}}), "Error: disk full"},
      {t("accept_single", {{"addr", "10.0.0.2"}, {"size", "1.5 MB"}, {"filename", "a.txt"}, {"unused", 7}}),
       "Accept 'a.txt' (1.5 MB)\nfrom 10.0.0.2?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Lookup, TemplateRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{{literal}} {a}", "{literal} 1"},  // doubled braces stand for single ones
      {"{a}{a}", "11"},
      {"x {} y {a}", "x {} y {a}"},        // nameless placeholder: unformatted
      {"x {0} y {a}", "x {0} y {a}"},      // numeric placeholder: unformatted
      {"x {b} y {a}", "x {b} y {a}"},      // value missing: unformatted, {a} included
      {"x } y {a}", "x } y {a}"},          // lone brace: unformatted
      {"x { y", "x { y"},
      {"plain", "plain"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(format_template(text, {{"a", 1}}), expected) << text;
  // The largest 64-bit unsigned value does not fit a signed 64-bit type and the -5 below does not
  // fit an unsigned one, so values must keep their signedness.
  EXPECT_EQ(format_template("{n}", {{"n", std::uint64_t{18446744073709551615ULL}}}), "18446744073709551615");
  EXPECT_EQ(format_template("{n}", {{"n", -5}}), "-5");
}

TEST(Lookup, SetLocaleSelectsTableOrEnglish) {
  LocaleGuard guard;
  set_locale("de");
  EXPECT_EQ(current_locale(), "de");
  EXPECT_EQ(t("send_cancelled"), "Abgebrochen");
  // German is active at this point, so the unknown code nl must switch to English and not leave
  // the language as it was.
  set_locale("nl");
  EXPECT_EQ(current_locale(), "en");
  EXPECT_EQ(t("send_cancelled"), "Cancelled");

  struct Case {
    std::string_view code;
    std::string_view key;
    std::string expected;
  };
  const Case cases[] = {
      {"ko", "connecting", "h:1에 연결 중…"},
      {"fr", "error", "Erreur : boom"},
      {"zh", "accept_batch", "接受来自 a 的 3 个文件？\n首先：'f'（s）"},
      {"de", "accept_batch", "3 Dateien von a akzeptieren?\nBeginne mit: 'f' (s)"},
      {"ja", "accept_single", "'f'（s）\na からのファイルを受け入れますか？"},
      {"es", "accept_single", "¿Aceptar 'f' (s)\nde a?"},
  };
  for (const Case& c : cases) {
    set_locale(c.code);
    EXPECT_EQ(t(c.key, {{"host", "h"}, {"port", 1}, {"error", "boom"}, {"addr", "a"}, {"count", 3},
                        {"filename", "f"}, {"size", "s"}}),
              c.expected)
        << c.code << " " << c.key;
  }
}

TEST(LocaleSelection, PrefixOfTheLowerCasedName) {
  // Case and whatever follows the language are ignored: DE_AT gives de and ja_JP.UTF-8 gives ja.
  // An absent name, an empty one and one that matches no language give en.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"zh_TW", "zh"}, {"zh_CN", "zh"}, {"pt_BR", "pt"}, {"pt_PT", "pt"}, {"DE_AT", "de"},
      {"en_US", "en"}, {"en_GB", "en"}, {"nl_NL", "en"}, {std::nullopt, "en"}, {"", "en"},
      {"ko_KR", "ko"}, {"ja_JP.UTF-8", "ja"}, {"es_AR", "es"}, {"fr_CA", "fr"}, {"C", "en"},
  };
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(language_for_locale_name(name), code) << name.value_or("<absent>");
    EXPECT_EQ(_detect_locale([&]() -> std::optional<std::string> {
                if (!name) return std::nullopt;
                return std::string(*name);
              }),
              code);
  }
  // An exception from the query must not escape: detection falls back to English, as it does for
  // the default-constructed query below.
  EXPECT_EQ(_detect_locale([]() -> std::optional<std::string> { throw std::runtime_error("no locale service"); }),
            "en");
  EXPECT_EQ(_detect_locale(LocaleQuery{}), "en");
}

TEST(LocaleSelection, InitLogsTheChosenLanguage) {
  LocaleGuard guard;
  test::LogCapture capture;
  init();
  EXPECT_TRUE(capture.has("vantrel.i18n", "INFO", "Locale: " + std::string(current_locale())));
  EXPECT_EQ(current_locale(), _detect_locale());
}

// Lookups on several threads while another thread keeps switching the language: every result
// is the whole text of one of the two languages.
TEST(Lookup, ConcurrentSetLocaleAndLookup) {
  LocaleGuard guard;
  constexpr int ROUNDS = 2000;
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  std::thread writer([] {
    for (int i = 0; i < ROUNDS; ++i) set_locale(i % 2 == 0 ? "de" : "fr");
  });
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&bad] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string text = t("connection_lost", {{"error", "x"}});
        // English is allowed because a reader may look up a text before the writer's first switch.
        // Any mixture of languages counts as bad, over 3 * 2000 = 6000 lookups in all.
        if (text != "Verbindung verloren: x" && text != "Connexion perdue : x" && text != "Connection lost: x") ++bad;
      }
    });
  }
  // Every thread ends before bad is read and before the guard sets English, since a late switch by
  // the writer would undo that.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vantrel::i18n
