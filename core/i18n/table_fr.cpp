// French: an ordinary space before a colon or question mark that follows a word.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Lists the French templates, with the space before the colon written into each text, as in
// "Erreur : {error}". The About body gets the same spacing through its separator argument " : ",
// so its phone line starts "Téléphone : ". The macro joins its arguments to neighbouring literals
// at compile time, which is why each one must be a string literal and not a variable or a function
// call.
constinit const Texts FR = {
    "Démarrage…",
    "Prêt — envoyez ou recevez des fichiers",
    "Erreur : {error}",
    "Appareils sur le réseau",
    "Aucun appareil trouvé…",
    "Connexion à {host}:{port}…",
    "En attente d'acceptation…",
    "Envoi : {filename}",
    "Transfert refusé par le destinataire",
    "Annulé",
    "Connexion refusée par {host}:{port}",
    "Connexion perdue : {error}",
    "Réception : {text}",
    "Accepter {count} fichiers de {addr} ?\nPremier : '{filename}' ({size})",
    "Accepter '{filename}' ({size})\nde {addr} ?",
    "Fichier entrant",
    "Historique des transferts",
    "✕ Annuler",
    "Démarrer avec Windows",
    "À propos",
    "📁 Ouvrir le dossier",
    "Prêt à partager 1 fichier — touchez un appareil pour envoyer",
    "Prêt à partager {count} fichiers — touchez un appareil pour envoyer",
    "✕ Annuler",
    "Fichier reçu",
    "Fichier envoyé",
    "Échec du transfert",
    "Fichier entrant",
    "À propos de Vantrel",
    VANTREL_ABOUT_BODY("Transfert de fichiers peer-to-peer", "Téléphone", "E-mail", "Web", " : ",
                       "Toute suggestion est bienvenue — support par email."),
    "Ouvrir",
    "À propos",
    "Quitter",
    "Envoyer à {name}",
    "Envoyer dossier à {name}",
};

}  // namespace vantrel::i18n::tables
