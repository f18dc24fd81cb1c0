// Small helpers over OpenSSL for the files of this folder: the library's one-time start, owning
// pointers for its objects, and the text of its last failure. Included by .cpp files only (on
// Windows after the system's headers, which define names OpenSSL's headers use).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vantrel::secure {

// Starts the library once per process, without reading any configuration file (a file put where
// the library would look could otherwise change its settings). Safe to call from any thread.
void init_openssl();

// The text of the oldest failure in this thread's OpenSSL error queue (or `fallback` when the
// queue is empty); the queue is emptied.
std::string openssl_error(const std::string& fallback);

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL, SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION, SSL_SESSION_free>>;

}  // namespace vantrel::secure
