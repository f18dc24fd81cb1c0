/*
 * Builds the contents of the status row and keeps the last one set as the idle status to return
 * to.
 */
#include "app/logic/status.h"

#include "core/i18n/i18n.h"

namespace vantrel::app {

Status starting_status() { return {"📡", i18n::t("starting"), "", ""}; }

Status ready_status(const std::string& device, const std::string& address, int port) {
  const std::string reachable = address + ":" + std::to_string(port);
  return {"✅", i18n::t("ready"), device + "  •  " + reachable, reachable};
}

Status failure_status(const std::string& error) { return {"❌", i18n::t("error", {{"error", error}}), "", ""}; }

const Status& StatusModel::_set_status(Status status) {
  idle_ = std::move(status);
  // Refers to the model's own copy, which the next call overwrites; a caller that needs it longer
  // must copy it.
  return *idle_;
}

Status StatusModel::_restore_idle_status() const { return idle_ ? *idle_ : starting_status(); }

}  // namespace vantrel::app
