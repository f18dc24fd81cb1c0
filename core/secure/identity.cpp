/*
 * Makes, stores and reads back this install's key pair and self-signed certificate. load_or_create
 * drives the rest: it tries from_pem on the stored text and otherwise calls generate and writes
 * what to_pem gives. The text holds the private key first and the certificate second, and both PEM
 * methods depend on that order.
 */
#include "core/secure/identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/errors.h"
#include "core/fs/home.h"
#include "core/fs/names.h"
#include "core/fs/private_file.h"
#include "core/log.h"
#include "core/secure/openssl.h"

namespace vantrel::secure {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.identity");
  return instance;
}

// The certificate's subject (its issuer too, as it signs itself): this organisation name and, as
// common name, the device id.
constexpr const char* ORGANISATION = "Vantrel";
// End of the certificate's validity: RFC 5280's value for a certificate with no set end date.
constexpr const char* NOT_AFTER = "99991231235959Z";

// Takes over the caller's reference, so the pointer must have been released by its former owner;
// OpenSSL's own function frees it with the last copy.
std::shared_ptr<evp_pkey_st> share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }
std::shared_ptr<x509_st> share(X509* cert) { return {cert, X509_free}; }

X509Ptr make_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) throw OtherError(openssl_error("no memory for a certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw OtherError(openssl_error("no random serial number"));
  // The bytes are read with the highest first, so clearing this bit keeps the number below 2^127
  // and its DER form needs no extra zero byte.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  // Freed whether or not the copy worked (null is accepted), and before of_key, which can throw.
  BN_free(number);
  const std::string common_name = DeviceId::of_key(key).grouped();
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failure, and its order matters: the issuer is a copy of the
  // subject, so both name entries come before it, and the signature covers all the other fields,
  // so it comes last. Version 2 is how X.509 encodes v3. `name` belongs to the certificate and is
  // not freed here.
  const bool ok =
      serial_set && X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 60 * 60) != nullptr &&  // a day back, for skewed clocks
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), NOT_AFTER) == 1 &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(ORGANISATION), -1,
                                 -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, nullptr) > 0;  // Ed25519 takes no separate digest
  if (!ok) throw OtherError(openssl_error("the certificate could not be made"));
  return cert;
}

}  // namespace

// The id is computed from the key, not read from the certificate's common name, so a loaded
// identity has the same id as when it was generated.
Identity::Identity(std::shared_ptr<evp_pkey_st> key, std::shared_ptr<x509_st> certificate)
    : key_(std::move(key)), certificate_(std::move(certificate)), id_(DeviceId::of_key(key_.get())) {}

std::filesystem::path Identity::default_folder() { return fs::local_data_folder() / DATA_FOLDER_NAME; }

Identity Identity::generate() {
  init_openssl();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw OtherError(openssl_error("no key pair could be made"));
  // The key is still owned by `key` here, so it is freed if this throws.
  X509Ptr cert = make_certificate(key.get());
  return Identity(share(key.release()), share(cert.release()));
}

// Unusable text gives nothing, while running out of memory throws, so a caller can replace a
// damaged identity without mistaking the one for the other.
std::optional<Identity> Identity::from_pem(std::string_view pem) {
  init_openssl();
  if (pem.size() > MAX_FILE_BYTES) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw OtherError(openssl_error("no memory for the identity"));
  // The empty pass phrase callback keeps OpenSSL from asking one on the terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // Reading goes on where the key ended, so a certificate placed before the key would not be
  // found.
  X509Ptr cert(key ? PEM_read_bio_X509(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr) : nullptr);
  // A readable pair is not enough: the key must be Ed25519 and the certificate must hold its
  // public half.
  const bool usable = key && cert && EVP_PKEY_is_a(key.get(), "ED25519") && X509_check_private_key(cert.get(), key.get()) == 1;
  // Failed parsing leaves entries in the thread's error queue, which a later OpenSSL call's error
  // report could pick up. It follows the checks because they can add entries too.
  ERR_clear_error();
  if (!usable) return std::nullopt;
  return Identity(share(key.release()), share(cert.release()));
}

std::string Identity::to_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is in the text unencrypted; load_or_create therefore
  // stores it through write_private_file.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) {
    throw OtherError(openssl_error("the identity could not be written as text"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  return pem;
}

// A missing file leads to generate without a warning. A new key also means a new device id, so
// devices paired with the old one will not recognise this install.
Identity Identity::load_or_create(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / FILE_NAME;
  std::optional<std::string> text;
  try {
    text = fs::read_small_file(path, MAX_FILE_BYTES);
  } catch (const OtherError& error) {
    // Too large or not a regular file: replaced as a damaged one is.
    logger().warning("The identity file %s cannot be read (%s); making a new identity", fs::path_to_utf8(path).c_str(),
                     error.what());
    text = "";
  }
  if (text) {
    if (auto identity = from_pem(*text)) return *identity;
    logger().warning("The identity file %s is damaged; making a new identity", fs::path_to_utf8(path).c_str());
  }
  Identity identity = generate();
  // Saved before it is returned: if the write throws, no caller gets an identity that would be
  // gone at the next start.
  fs::write_private_file(path, identity.to_pem());
  logger().info("New identity %s saved in %s", identity.device_id().grouped().c_str(), fs::path_to_utf8(path).c_str());
  return identity;
}

}  // namespace vantrel::secure
