/*
 * Opens a private session-bus connection, registers it and makes blocking calls on it. The
 * constructor either leaves a registered connection or throws, so call needs no check of its own;
 * libdbus errors become OtherError with the library's name and text.
 */
#include "platform/linux/session_bus_linux.h"

#include <system_error>

#include "core/errors.h"
#include "platform/app_info.h"

namespace vantrel::platform {
namespace {

// DBusErrorHolder frees a DBusError when it goes.
struct DBusErrorHolder {
  DBusError error;
  DBusErrorHolder() { dbus_error_init(&error); }
  ~DBusErrorHolder() { dbus_error_free(&error); }
  DBusErrorHolder(const DBusErrorHolder&) = delete;
  DBusErrorHolder& operator=(const DBusErrorHolder&) = delete;
  std::string text() const { return std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : ""); }
};

// The explicit address wins; otherwise XDG_RUNTIME_DIR=/run/user/1000 gives
// "unix:path=/run/user/1000/bus", provided that socket exists.
std::string bus_address() {
  if (auto address = env_path("DBUS_SESSION_BUS_ADDRESS")) return address->string();
  if (auto runtime = env_path("XDG_RUNTIME_DIR")) {
    const auto socket = *runtime / "bus";
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  throw OtherError("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

}  // namespace

SessionBus::SessionBus() {
  // Sets up libdbus's locking before this connection is used; repeated calls do no harm.
  dbus_threads_init_default();
  const std::string address = bus_address();
  DBusErrorHolder error;
  connection_ = dbus_connection_open_private(address.c_str(), &error.error);
  if (connection_ == nullptr) throw OtherError("cannot reach the session bus: " + error.text());
  // Keeps libdbus from ending the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  if (!dbus_bus_register(connection_, &error.error)) {
    const std::string text = error.text();
    // The destructor does not run after a throwing constructor, so the connection is closed and
    // released here. A private connection needs both steps.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
    throw OtherError("cannot register on the session bus: " + text);
  }
}

SessionBus::~SessionBus() {
  if (connection_ != nullptr) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
}

void SessionBus::call(DBusMessage* message, int timeout_ms) {
  DBusErrorHolder error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, timeout_ms, &error.error);
  // Released before the reply is checked, so the message is freed on failure too.
  dbus_message_unref(message);
  if (reply == nullptr) throw OtherError(error.text());
  dbus_message_unref(reply);
}

}  // namespace vantrel::platform
