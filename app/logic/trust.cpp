/*
 * Keeps this install's paired devices and its two encryption settings, and prepares the device
 * list for display. Both setters go through change(), which saves to disk before it touches the
 * values in memory. Each setting lives twice: in settings_, the base for the next save, and in an
 * atomic that holds the live value.
 */
#include "app/logic/trust.h"

#include <cstdio>
#include <exception>

#include "core/i18n/i18n.h"
#include "core/log.h"
#include "core/sys/clock.h"
#include "core/text.h"

namespace vantrel::app {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

}  // namespace

LocalTrust::LocalTrust(std::filesystem::path folder)
    : folder_(std::move(folder)),
      devices_(secure::DeviceStore::load_shared(folder_)),
      settings_(settings::load(folder_)) {
  only_accept_encrypted_ = settings_.only_accept_encrypted;
  only_send_encrypted_ = settings_.only_send_encrypted;
}

bool LocalTrust::set_only_accept_encrypted(bool on) {
  return change(&settings::Settings::only_accept_encrypted, only_accept_encrypted_, on);
}

bool LocalTrust::set_only_send_encrypted(bool on) {
  return change(&settings::Settings::only_send_encrypted, only_send_encrypted_, on);
}

// The caller must pass the field and the atomic of the same setting. The lock spans copy, save and
// commit; otherwise two concurrent changes could each save a copy without the other's flag.
bool LocalTrust::change(bool settings::Settings::*field, std::atomic<bool>& live, bool on) {
  const std::lock_guard lock(write_lock_);
  settings::Settings next = settings_;
  next.*field = on;
  try {
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);  // the save below reports what fails
    settings::save(folder_, next);
  } catch (const std::exception& e) {
    logger().error("Could not save the settings: %s", e.what());
    // Neither settings_ nor the atomic has changed yet, so after a failed save the old choice
    // stays in force.
    return false;
  }
  settings_ = std::move(next);
  live = on;
  return true;
}

std::string local_date(std::chrono::sys_seconds when) {
  const std::tm local = sys::local_time(static_cast<std::time_t>(when.time_since_epoch().count()));
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as 2024-01-05.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return date;
}

std::vector<DeviceRow> device_rows(const secure::DeviceStore& store) {
  std::vector<DeviceRow> rows;
  for (const secure::Device& device : store.all()) {
    DeviceRow row;
    row.id = device.id;
    row.name = text::escape_for_display(device.name);
    row.shown_id = device.id.grouped();
    row.paired = i18n::t("device_paired_on", {{"date", local_date(device.paired)}});
    row.auto_accept = device.auto_accept;
    // Takes the escaped name from the row, not the raw device name, so the question shows the same
    // text as the list.
    row.forget_question = i18n::t("forget_device_question", {{"name", row.name}});
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantrel::app
