// Korean; ASCII punctuation.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Stores the Korean templates, in which particles follow a placeholder without a space, as in
// "{name}에 보내기". The particles used there, 에 and 에서, keep one form whatever sound precedes them,
// so a name or address of any spelling fits. A particle that varies, such as 을/를, would not.
constinit const Texts KO = {
    "시작 중…",
    "준비 완료 — 파일을 보내거나 받으세요",
    "오류: {error}",
    "네트워크의 기기",
    "기기를 찾을 수 없습니다…",
    "{host}:{port}에 연결 중…",
    "수락 대기 중…",
    "전송 중: {filename}",
    "수신자가 전송을 거부했습니다",
    "취소됨",
    "{host}:{port}에서 연결 거부",
    "연결 끊김: {error}",
    "수신 중: {text}",
    "{addr}에서 파일 {count}개를 수락하시겠습니까?\n시작 파일: '{filename}' ({size})",
    "'{filename}' ({size})\n{addr}에서 수락하시겠습니까?",
    "수신 파일",
    "전송 기록",
    "✕ 취소",
    "Windows 시작 시 실행",
    "정보",
    "📁 폴더 열기",
    "파일 1개 공유 준비 — 기기를 눌러 전송",
    "파일 {count}개 공유 준비 — 기기를 눌러 전송",
    "✕ 취소",
    "파일 수신 완료",
    "파일 전송 완료",
    "전송 실패",
    "수신 파일",
    "Vantrel 정보",
    VANTREL_ABOUT_BODY("P2P 파일 전송", "전화", "이메일", "웹", ": ", "제안을 환영합니다 — 이메일로 문의하세요."),
    "열기",
    "정보",
    "종료",
    "{name}에 보내기",
    "{name}에 폴더 보내기",
};

}  // namespace vantrel::i18n::tables
