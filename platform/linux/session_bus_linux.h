// A private connection to the user's session bus, for the notification and file-manager calls.
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace vantrel::platform {

// SessionBus is one private, registered session-bus connection, closed when it goes. It uses
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, and never auto-launches a bus.
class SessionBus {
 public:
  // Throws OtherError when there is no session bus.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Sends `call` (consumed) and waits at most `timeout_ms` for its reply; throws OtherError
  // with the bus's error text when the call fails.
  void call(DBusMessage* call, int timeout_ms);

 private:
  DBusConnection* connection_ = nullptr;
};

}  // namespace vantrel::platform
