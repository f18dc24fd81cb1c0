/*
 * Checks how a device id follows from a key, and how the identity holding that key is stored,
 * reloaded and replaced. A fixed Ed25519 key pins the exact digest, its shown form and its hint,
 * while pem_of builds key and certificate texts directly with OpenSSL, so that Identity is tested
 * on input it did not write. The file tests then call load_or_create twice on one folder: the
 * first call creates or replaces the identity, and the second must read the same one back.
 */
#include "core/secure/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "core/secure/device_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::secure {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The expected texts carry no "=" padding. For "f", 0x66 is 01100110: the first five bits are 12,
// M, and the other three filled up with zeros are 11000, 24, Y.
TEST(Base32, EncodesTheVectorsOfRfc4648) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},        {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(base32(bytes_of(c.input)), c.expected) << c.input;
}

// The first key pair of RFC 8032's Ed25519 vectors, whose public key is known.
std::shared_ptr<EVP_PKEY> rfc8032_key() {
  static const unsigned char secret[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  // OpenSSL derives the public key from these 32 bytes. The shared_ptr frees the key through
  // EVP_PKEY_free, and a failed call gives a null pointer, which callers have to check.
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, sizeof secret), EVP_PKEY_free};
}

TEST(DeviceId, IsTheSha256OfTheSubjectPublicKeyInfoShownInEightGroups) {
  const auto key = rfc8032_key();
  ASSERT_TRUE(key);
  // SHA-256 of 302a300506032b6570032100 followed by the public key d75a9801...f707511a.
  const DeviceId id = DeviceId::of_key(key.get());
  EXPECT_EQ(id.bytes[0], 0x06);
  // Checked by itself because the shown form cannot reach it: 32 characters of 5 bits hold 160 of
  // the digest's 256 bits.
  EXPECT_EQ(id.bytes[31], 0xa9);
  EXPECT_EQ(id.grouped(), "A3R7-3D62-FG5W-BK2Z-KV66-MHW3-BLWN-WIYR");
  // The hint announced in discovery, found again from the shown form a connection records; not
  // from a text that is not one.
  EXPECT_EQ(DeviceId::hint_of_shown(id.grouped()), id.hint());
  const struct {
    const char* shown;
    const char* hint;
  } cases[] = {{"A3R73D62FG5WBK2ZKV66MHW3BLWNWIYR", "A3R73D62FG5WBK2ZKV66MHW3BI"},
               {"A3R7-3D62-FG5W-BK2Z-KV66-MHW3-B", ""},
               {"A3R7-3D62-FG5W-BK2Z-KV66-MHW3-BLWN-WIY1", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(DeviceId::hint_of_shown(c.shown), c.hint) << c.shown;
}

// PEM text of `key` with a certificate of its own over `cert_key`'s public key, signed by
// `cert_key`: a renewed certificate when both are the same key.
std::string pem_of(EVP_PKEY* key, EVP_PKEY* cert_key, long serial) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The serial number is what sets a renewed certificate apart from the first when the key stays
  // the same.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), cert_key);
  // No digest is named, because Ed25519 does its own hashing and OpenSSL refuses a separate one.
  X509_sign(cert.get(), cert_key, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The key is written without a passphrase and ahead of the certificate.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, which is freed on return and has no promised
  // terminator, so the text is copied by its length.
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(Identity, RenewedCertificateKeepsTheIdAndTheIdIsTheCertificatesKeys) {
  const auto key = rfc8032_key();
  const auto first = Identity::from_pem(pem_of(key.get(), key.get(), 1));
  const auto renewed = Identity::from_pem(pem_of(key.get(), key.get(), 2));
  ASSERT_TRUE(first && renewed);
  EXPECT_EQ(first->device_id(), DeviceId::of_key(key.get()));
  // The id depends on the key alone, so a new certificate does not make the device a stranger to
  // its peers.
  EXPECT_EQ(renewed->device_id(), first->device_id());

  const Identity made = Identity::generate();
  // X509_get0_pubkey only lends the key; it belongs to the certificate that `made` holds and must
  // not be freed here.
  EXPECT_EQ(made.device_id(), DeviceId::of_key(X509_get0_pubkey(made.certificate())));
  EXPECT_NE(made.device_id(), Identity::generate().device_id());
  const auto again = Identity::from_pem(made.to_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id(), made.device_id());
}

TEST(Identity, IsMadeOnceThenReadBackFromAFileForTheUserAlone) {
  const test::TempDir dir;
  // Neither of the two folder levels exists yet, so load_or_create has to make both.
  const auto folder = dir.path() / "data" / "vantrel";
  const test::LogCapture log;
  const Identity made = Identity::load_or_create(folder);
  // A missing file is the normal first start and gives no warning, unlike a damaged one.
  EXPECT_FALSE(log.contains("WARNING"));
  EXPECT_EQ(Identity::load_or_create(folder).device_id(), made.device_id());
  // Only the file itself: no temporary file left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{Identity::FILE_NAME});
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat((folder / Identity::FILE_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder needs the execute bit as well, since without it the owner could not open files
  // inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(Identity, DamagedFileIsReplacedByANewIdentityWithAWarning) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  const std::string pem_a = a.to_pem();
  const std::string pem_b = b.to_pem();
  // The end marker is 25 characters and its line break one more, so the cut falls right after the
  // key. This relies on to_pem writing the key before the certificate.
  const auto key_end = pem_a.find("-----END PRIVATE KEY-----\n") + 26;
  const auto p256 = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  // Several cases hold sound parts that must still be refused together: a key beside another key's
  // certificate, or a P-256 key with its own matching certificate. The too large text is a valid
  // identity followed by enough line breaks to pass the limit, so size alone rules it out.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "this is not an identity\n"},
      {"cut short", pem_a.substr(0, pem_a.size() / 2)},
      {"key without certificate", pem_a.substr(0, key_end)},
      {"key of one, certificate of another", pem_a.substr(0, key_end) + pem_b.substr(pem_b.find("-----BEGIN CERT"))},
      {"a key of another kind", pem_of(p256.get(), p256.get(), 1)},
      {"too large", pem_a + std::string(Identity::MAX_FILE_BYTES, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    dir.write(Identity::FILE_NAME, c.content);
    const test::LogCapture log;
    const Identity replaced = Identity::load_or_create(dir.path());
    EXPECT_TRUE(log.contains("[vantrel.identity] WARNING")) << c.name;
    // Key a is still intact in some of the texts, so this shows that it is not salvaged from a
    // refused file.
    EXPECT_NE(replaced.device_id(), a.device_id());
    EXPECT_NE(replaced.device_id(), b.device_id());
    // The replacement is what the file holds now.
    const test::LogCapture quiet;
    // The same id without a warning means the replacement was saved; otherwise the device would
    // change its id at each start.
    EXPECT_EQ(Identity::load_or_create(dir.path()).device_id(), replaced.device_id());
    EXPECT_FALSE(quiet.contains("WARNING"));
  }
}

}  // namespace
}  // namespace vantrel::secure
