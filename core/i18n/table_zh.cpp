// Chinese, simplified characters; full-width colon, parentheses and question mark.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

constinit const Texts ZH = {
    "启动中…",
    "就绪 — 发送或接收文件",
    "错误：{error}",
    "网络上的设备",
    "未找到设备…",
    "正在连接 {host}:{port}…",
    "等待对方接受…",
    "发送中：{filename}",
    "接收方已拒绝传输",
    "已取消",
    "连接被 {host}:{port} 拒绝",
    "连接丢失：{error}",
    "接收中：{text}",
    "接受来自 {addr} 的 {count} 个文件？\n首先：'{filename}'（{size}）",
    "接受 '{filename}'（{size}）\n来自 {addr}？",
    "收到文件",
    "传输历史",
    "✕ 取消",
    "开机启动",
    "关于",
    "📁 打开文件夹",
    "准备分享 1 个文件 — 点击设备发送",
    "准备分享 {count} 个文件 — 点击设备发送",
    "✕ 取消",
    "文件已接收",
    "文件已发送",
    "传输失败",
    "收到文件",
    "关于 Vantrel",
    VANTREL_ABOUT_BODY("点对点文件传输", "电话", "电子邮件", "网站", "：", "欢迎提出建议 — 请通过邮件联系。"),
    "打开",
    "关于",
    "退出",
    "发送到 {name}",
    "发送文件夹到 {name}",
};

}  // namespace vantrel::i18n::tables
