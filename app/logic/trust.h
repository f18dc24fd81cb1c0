// What this install trusts, as the app holds it: the remembered devices and the two "only
// encrypted" settings, loaded once at start and shared by the receiver, the batch sender and the
// Devices list; and the texts of the Devices list.
//
//   auto trust = std::make_shared<LocalTrust>(secure::Identity::default_folder());
//   environment.devices = trust->devices();
//   environment.only_encrypted = [trust] { return trust->only_accept_encrypted(); };
//   // the settings row (UI thread):  trust->set_only_accept_encrypted(checked);
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/secure/devices.h"
#include "core/settings.h"

namespace vantrel::app {

// LocalTrust owns the device store and the settings of one data folder. The settings are read
// without a lock (each is an atomic), so a receiver's thread may ask at every offer. Thread-safe.
class LocalTrust {
 public:
  // Loads both from `folder` (a missing file is the empty store, the default settings).
  explicit LocalTrust(std::filesystem::path folder);
  LocalTrust(const LocalTrust&) = delete;
  LocalTrust& operator=(const LocalTrust&) = delete;

  const std::shared_ptr<secure::DeviceStore>& devices() const { return devices_; }
  bool only_accept_encrypted() const { return only_accept_encrypted_.load(); }
  bool only_send_encrypted() const { return only_send_encrypted_.load(); }

  // Sets one setting and writes the settings file at once. False, with an ERROR in the log, when
  // the file cannot be written: the setting then stays as it was.
  bool set_only_accept_encrypted(bool on);
  bool set_only_send_encrypted(bool on);

 private:
  bool change(bool settings::Settings::*field, std::atomic<bool>& live, bool on);

  const std::filesystem::path folder_;
  const std::shared_ptr<secure::DeviceStore> devices_;
  std::mutex write_lock_;          // held across a change and its write
  settings::Settings settings_;    // as last written; guarded by write_lock_
  std::atomic<bool> only_accept_encrypted_{false};
  std::atomic<bool> only_send_encrypted_{false};
};

// DeviceRow is one row of the Devices list, texts ready to show.
struct DeviceRow {
  secure::DeviceId id;
  std::string name;       // the name it was paired under, escaped (network text)
  std::string shown_id;   // the id in groups: "MFRG-GZDF-…"
  std::string paired;     // "Paired {date}", the date in the local time zone, YYYY-MM-DD
  bool auto_accept = false;
  std::string forget_question;  // "Forget {name}? …"
};

// The date of `when` in the local time zone, as YYYY-MM-DD.
std::string local_date(std::chrono::sys_seconds when);

// The rows of every device `store` remembers, in its order; empty when it remembers none.
std::vector<DeviceRow> device_rows(const secure::DeviceStore& store);

}  // namespace vantrel::app
