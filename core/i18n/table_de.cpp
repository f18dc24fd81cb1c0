// German.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

constinit const Texts DE = {
    "Wird gestartet…",
    "Bereit — Dateien senden oder empfangen",
    "Fehler: {error}",
    "Geräte im Netzwerk",
    "Keine Geräte gefunden…",
    "Verbinde mit {host}:{port}…",
    "Warte auf Bestätigung…",
    "Sende: {filename}",
    "Übertragung vom Empfänger abgelehnt",
    "Abgebrochen",
    "Verbindung von {host}:{port} abgelehnt",
    "Verbindung verloren: {error}",
    "Empfange: {text}",
    "{count} Dateien von {addr} akzeptieren?\nBeginne mit: '{filename}' ({size})",
    "'{filename}' ({size})\nvon {addr} akzeptieren?",
    "Eingehende Datei",
    "Übertragungsverlauf",
    "✕ Abbrechen",
    "Mit Windows starten",
    "Info",
    "📁 Ordner öffnen",
    "Bereit zum Teilen von 1 Datei — tippen Sie auf ein Gerät, um zu senden",
    "Bereit zum Teilen von {count} Dateien — tippen Sie auf ein Gerät, um zu senden",
    "✕ Abbrechen",
    "Datei empfangen",
    "Datei gesendet",
    "Übertragung fehlgeschlagen",
    "Eingehende Datei",
    "Über Vantrel",
    VANTREL_ABOUT_BODY("Peer-to-Peer-Dateiübertragung", "Telefon", "E-Mail", "Web", ": ",
                       "Vorschläge willkommen — Support per E-Mail."),
    "Öffnen",
    "Info",
    "Beenden",
    "An {name} senden",
    "Ordner an {name} senden",
};

}  // namespace vantrel::i18n::tables
