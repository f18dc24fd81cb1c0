// Japanese; full-width colon, parentheses and question mark.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Gives the Japanese templates, where word order often puts placeholders in another sequence than
// English: {addr} comes before {count} in the question about several files. That works because
// values are found by name, not by position. No space follows the full-width colon, and the About
// body receives "：" as its separator.
constinit const Texts JA = {
    "起動中…",
    "準備完了 — ファイルを送受信できます",
    "エラー：{error}",
    "ネットワーク上のデバイス",
    "デバイスが見つかりません…",
    "{host}:{port} に接続中…",
    "承諾を待っています…",
    "送信中：{filename}",
    "受信者に拒否されました",
    "キャンセル済み",
    "{host}:{port} に接続を拒否されました",
    "接続が切断されました：{error}",
    "受信中：{text}",
    "{addr} から {count} 個のファイルを受け入れますか？\n最初：'{filename}'（{size}）",
    "'{filename}'（{size}）\n{addr} からのファイルを受け入れますか？",
    "受信ファイル",
    "転送履歴",
    "✕ キャンセル",
    "Windows起動時に開始",
    "バージョン情報",
    "📁 フォルダを開く",
    "1つのファイルを共有する準備ができました — デバイスをタップして送信",
    "{count}個のファイルを共有する準備ができました — デバイスをタップして送信",
    "✕ キャンセル",
    "ファイルを受信しました",
    "ファイルを送信しました",
    "転送に失敗しました",
    "受信ファイル",
    "Vantrelについて",
    VANTREL_ABOUT_BODY("ピアツーピアファイル転送", "電話", "メール", "ウェブ", "：",
                       "ご提案をお待ちしています — メールでお問い合わせください。"),
    "開く",
    "バージョン情報",
    "終了",
    "{name} に送信",
    "{name} にフォルダを送信",
};

}  // namespace vantrel::i18n::tables
