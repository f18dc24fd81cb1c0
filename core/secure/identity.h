// Identity is this install's key pair and its long-lived self-signed certificate: what the
// encrypted channel presents to its peers, and where the device id comes from. It is made once,
// at the first start, and kept in the program's data folder, readable by the user alone.
//
// The key is Ed25519: small (32-byte keys, 64-byte signatures), fast, with signatures that need no
// random number per signature, and spoken by every TLS 1.3 peer of ours (both ends are this
// program, so the wider reach of P-256 among other software buys nothing here).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/secure/device_id.h"

struct evp_pkey_st;
struct x509_st;

namespace vantrel::secure {

class Identity {
 public:
  // Name of the identity's file in the data folder.
  static constexpr const char* FILE_NAME = "identity.pem";
  // Longest identity file that is read, in bytes (a real one holds well under 1 KiB).
  static constexpr std::size_t MAX_FILE_BYTES = 65536;

  // The program's data folder below the user's local application data folder (where the
  // dropbox file of platform/dropbox.h lives too).
  static constexpr const char* DATA_FOLDER_NAME = "Vantrel";
  // The folder the identity is kept in: DATA_FOLDER_NAME below fs::local_data_folder().
  static std::filesystem::path default_folder();

  // A new key pair with its certificate. Throws OtherError.
  static Identity generate();

  // The identity saved in `folder`; when the file is missing, a new one is made and saved. A file
  // that cannot be used (damaged, cut short, a key that does not match its certificate) is
  // replaced by a new identity, with a WARNING in the log. Throws OtherError when the folder or
  // the file cannot be written or read.
  static Identity load_or_create(const std::filesystem::path& folder);

  // The identity held in PEM text (the private key, then the certificate); nothing when the text
  // does not hold a usable one.
  static std::optional<Identity> from_pem(std::string_view pem);
  // The PEM text that from_pem reads back.
  std::string to_pem() const;

  const DeviceId& device_id() const { return id_; }
  // The key and certificate, owned by this object (valid while it lives).
  evp_pkey_st* key() const { return key_.get(); }
  x509_st* certificate() const { return certificate_.get(); }

 private:
  Identity(std::shared_ptr<evp_pkey_st> key, std::shared_ptr<x509_st> certificate);

  std::shared_ptr<evp_pkey_st> key_;
  std::shared_ptr<x509_st> certificate_;
  DeviceId id_;
};

}  // namespace vantrel::secure
