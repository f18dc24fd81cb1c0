// The status row's logic: what it shows now and the idle status it returns to.
#pragma once
#include <optional>
#include <string>

namespace vantrel::app {

// Status is one content of the status row: a glyph, a main text and a sub-text.
struct Status {
  std::string icon;
  std::string text;
  std::string sub;
  // "{address}:{port}" of this node once it is ready, which a click on the sub-text copies;
  // empty otherwise.
  std::string address;
  bool operator==(const Status&) const = default;
};

// The status shown before the services are ready: "📡" and the catalogue's starting text.
Status starting_status();
// "✅", the ready text and "{device}  •  {address}:{port}".
Status ready_status(const std::string& device, const std::string& address, int port);
// "❌", the catalogue's error text with `error` filled in, and no sub-text.
Status failure_status(const std::string& error);

// StatusModel remembers the idle status. UI thread only.
class StatusModel {
 public:
  // Remembers `status` as the idle status and returns it for display.
  const Status& _set_status(Status status);
  // The idle status, or the starting status while none has been set (which stays unset).
  Status _restore_idle_status() const;
  const std::optional<Status>& idle_status() const { return idle_; }

 private:
  std::optional<Status> idle_;
};

}  // namespace vantrel::app
