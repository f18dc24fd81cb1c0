/*
 * Starts OpenSSL once per process and turns its queued errors into text for exceptions.
 */
#include "core/secure/openssl.h"

#include <openssl/err.h>

#include <mutex>

#include "core/errors.h"

namespace vantrel::secure {

void init_openssl() {
  static std::once_flag once;
  // A start that throws leaves the flag unset, so the next caller tries again.
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
      throw OtherError(openssl_error("the TLS library could not start"));
    }
  });
}

std::string openssl_error(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace vantrel::secure
