// Portuguese, one table for every Portuguese locale.
#include "core/i18n/tables.h"

namespace vantrel::i18n::tables {

// Contains the Portuguese templates, with Brazilian wording such as "arquivos". "Arquivo recebido"
// stands in three places, where English has "Incoming File" twice and "File Received" once, so a
// search for the text does not tell which key is meant; the position does. Both line breaks inside
// the acceptance questions are part of the templates, and the quotes around {filename} are plain
// characters that appear on screen.
constinit const Texts PT = {
    "Iniciando…",
    "Pronto — envie ou receba arquivos",
    "Erro: {error}",
    "Dispositivos na rede",
    "Nenhum dispositivo encontrado…",
    "Conectando a {host}:{port}…",
    "Aguardando aceitação…",
    "Enviando: {filename}",
    "Transferência rejeitada pelo destinatário",
    "Cancelado",
    "Conexão recusada por {host}:{port}",
    "Conexão perdida: {error}",
    "Recebendo: {text}",
    "Aceitar {count} arquivos de {addr}?\nPrimeiro: '{filename}' ({size})",
    "Aceitar '{filename}' ({size})\nde {addr}?",
    "Arquivo recebido",
    "Histórico de transferências",
    "✕ Cancelar",
    "Iniciar com o Windows",
    "Sobre",
    "📁 Abrir pasta",
    "Pronto para compartilhar 1 arquivo — toque em um dispositivo para enviar",
    "Pronto para compartilhar {count} arquivos — toque em um dispositivo para enviar",
    "✕ Cancelar",
    "Arquivo recebido",
    "Arquivo enviado",
    "Falha na transferência",
    "Arquivo recebido",
    "Sobre o Vantrel",
    VANTREL_ABOUT_BODY("Transferência de arquivos peer-to-peer", "Telefone", "E-mail", "Site", ": ",
                       "Sugestões são bem-vindas — suporte por email."),
    "Abrir",
    "Sobre",
    "Sair",
    "Enviar para {name}",
    "Enviar pasta para {name}",
};

}  // namespace vantrel::i18n::tables
