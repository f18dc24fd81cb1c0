// English, the reference table and the fallback of every lookup.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Holds the English templates, whose placeholder names the other tables repeat letter for letter;
// renaming {addr} here means renaming it in those tables and at the callers too. constinit has the
// compiler build the array, so static initialisers elsewhere already find it complete. Its views
// point at string literals, which live as long as the program, so nothing has to own or free the
// texts.
constinit const Texts EN = {
    "Starting…",
    "Ready — send or receive files",
    "Error: {error}",
    "Peers on Network",
    "No peers found yet…",
    "Connecting to {host}:{port}…",
    "Waiting for acceptance…",
    "Sending: {filename}",
    "Transfer rejected by receiver",
    "Cancelled",
    "Connection refused by {host}:{port}",
    "Connection lost: {error}",
    "Receiving: {text}",
    "Accept {count} files from {addr}?\nStarting with: '{filename}' ({size})",
    "Accept '{filename}' ({size})\nfrom {addr}?",
    "Incoming File",
    "Transfer History",
    "✕ Cancel",
    "Start with Windows",
    "About",
    "📁 Open folder",
    "Ready to share 1 file — tap a peer to send",
    "Ready to share {count} files — tap a peer to send",
    "✕ Cancel",
    "File Received",
    "File Sent",
    "Transfer Failed",
    "Incoming File",
    "About Vantrel",
    VANTREL_ABOUT_BODY("Fast peer-to-peer file transfer", "Phone", "E-mail", "Web", ": ",
                       "Any suggestion welcome — support by email."),
    "Open",
    "About",
    "Quit",
    "Send to {name}",
    "Send folder to {name}",
};

}  // namespace vantrel::i18n::tables
