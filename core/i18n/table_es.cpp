// Spanish.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Provides the Spanish templates, which address the user with the voseo forms "enviá", "recibí"
// and "tocá"; a new text should keep that form to match. Including tables.h matters for linkage: a
// namespace-scope const is private to its source file unless an extern declaration comes first.
// The text for one shared file writes the 1 out and has no {count}, while the plural text needs
// that value.
constinit const Texts ES = {
    "Iniciando…",
    "Listo — enviá o recibí archivos",
    "Error: {error}",
    "Dispositivos en la red",
    "No se encontraron dispositivos…",
    "Conectando a {host}:{port}…",
    "Esperando aceptación…",
    "Enviando: {filename}",
    "Transferencia rechazada por el receptor",
    "Cancelado",
    "Conexión rechazada por {host}:{port}",
    "Conexión perdida: {error}",
    "Recibiendo: {text}",
    "¿Aceptar {count} archivos de {addr}?\nPrimero: '{filename}' ({size})",
    "¿Aceptar '{filename}' ({size})\nde {addr}?",
    "Archivo entrante",
    "Historial de transferencias",
    "✕ Cancelar",
    "Iniciar con Windows",
    "Acerca de",
    "📁 Abrir carpeta",
    "Listo para compartir 1 archivo — tocá un dispositivo para enviar",
    "Listo para compartir {count} archivos — tocá un dispositivo para enviar",
    "✕ Cancelar",
    "Archivo recibido",
    "Archivo enviado",
    "Transferencia fallida",
    "Archivo entrante",
    "Acerca de Vantrel",
    VANTREL_ABOUT_BODY("Transferencia de archivos peer-to-peer", "Teléfono", "Correo electrónico", "Web", ": ",
                       "Toda sugerencia es bienvenida — soporte por email."),
    "Abrir",
    "Acerca de",
    "Salir",
    "Enviar a {name}",
    "Enviar carpeta a {name}",
};

}  // namespace vantrel::i18n::tables
