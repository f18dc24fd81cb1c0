// DeviceStore keeps the devices this install has paired with: for each device id, the name it had
// at pairing, when it was paired (UTC) and whether its offers are accepted without a question
// (off until the user turns it on). It lives in one small text file beside the identity, readable
// by the user alone and always replaced whole; a damaged file is set aside with a WARNING and the
// store starts empty.
//
// File: a first line FILE_HEADER, then one line per device, four fields between single spaces:
//   <device id, 64 hex digits> <paired, YYYY-MM-DDTHH:MM:SSZ> <auto-accept, 0 or 1> <name>
// where the name's bytes below 0x21, 0x7f and '%' are written %XX, so that no name (which comes
// from the network) can end its line or make a field of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secure/device_id.h"

namespace vantrel::secure {

// One remembered device.
struct Device {
  DeviceId id;
  std::string name;  // valid UTF-8, at most DeviceStore::MAX_NAME_BYTES bytes; shown escaped
  std::chrono::sys_seconds paired{};
  bool auto_accept = false;
  bool operator==(const Device&) const = default;
};

// Every call is safe from any thread; each change is written to the file before it returns.
class DeviceStore {
 public:
  static constexpr const char* FILE_NAME = "devices.txt";
  static constexpr std::string_view FILE_HEADER = "vantrel-devices 1";
  // Added to the name of a damaged file that is set aside (replacing an older one).
  static constexpr const char* DAMAGED_SUFFIX = ".damaged";
  // Longest name kept, in bytes (a longer one is cut at a character's end).
  static constexpr std::size_t MAX_NAME_BYTES = 1024;
  // Largest file read, in bytes; a larger one counts as damaged.
  static constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;

  // The store kept in `folder` (Identity::default_folder() in real use); empty when the file does
  // not exist yet. A file that cannot be read or parsed is renamed with DAMAGED_SUFFIX, with a
  // WARNING in the log, and the store starts empty.
  static DeviceStore load(const std::filesystem::path& folder);
  // The same, for sharing between the receiver, the senders and a front end's list.
  static std::shared_ptr<DeviceStore> load_shared(const std::filesystem::path& folder);

  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  std::optional<Device> find(const DeviceId& id) const;
  // The device whose id starts as a discovery hint says (DeviceId::hint()); nothing for an empty
  // hint. A hint is only a claim: the connection must still prove the device's key.
  std::optional<Device> find_by_hint(std::string_view hint) const;
  // Every device, in the order of their ids.
  std::vector<Device> all() const;

  // Remembers a pairing with `id`: its name then (stored as data, invalid UTF-8 replaced, cut to
  // MAX_NAME_BYTES) and the time (to the second). A device paired again keeps its auto-accept
  // setting (the key is the same). Throws OtherError when the file cannot be written; the store
  // is then unchanged.
  void remember(const DeviceId& id, std::string_view name, std::chrono::system_clock::time_point when);
  // False when the device is not remembered. Throws OtherError as remember does.
  bool set_auto_accept(const DeviceId& id, bool on);
  // Forgets the device; false when it was not remembered. Throws OtherError as remember does.
  bool forget(const DeviceId& id);

  // The file's text for `devices`, and the devices of a text (nothing when it is damaged).
  static std::string to_text(const std::vector<Device>& devices);
  static std::optional<std::vector<Device>> from_text(std::string_view text);

  // A time as the file writes it: "2024-05-01T12:34:56Z".
  static std::string iso8601(std::chrono::sys_seconds when);

 private:
  DeviceStore(std::filesystem::path path, std::map<std::string, Device> devices);
  void save(const std::map<std::string, Device>& devices) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;  // by id in hex; guarded by mutex_
};

}  // namespace vantrel::secure
