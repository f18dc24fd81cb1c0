/*
 * Shows a desktop notification by calling Notify on the session bus. _notify checks the text,
 * opens a connection for this one call, builds the arguments in the order the service expects and
 * waits for the acknowledgement. A failure thrown as a standard exception ends as a debug line, so
 * callers cannot tell whether the notice appeared.
 */
#include <dbus/dbus.h>

#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/app_info.h"
#include "platform/linux/session_bus_linux.h"
#include "platform/notify.h"

namespace vantrel::platform {
namespace {

// How long the notification service may take to acknowledge, in milliseconds.
constexpr int NOTIFY_REPLY_TIMEOUT_MS = 2000;
// The sound-theme name of a plain incoming-message sound, the desktop's default for notices.
constexpr const char* DEFAULT_SOUND = "message-new-instant";

// Adds one entry of the a{sv} hints: a dictionary entry holding the key and a variant holding the
// string. Containers must close innermost first, and the parent iterator may not be used while a
// child is open. libdbus takes the address of the char pointer, hence &key and &value.
void append_string_hint(DBusMessageIter& hints, const char* key, const char* value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(&hints, &entry);
}

}  // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Multi-byte UTF-8 passes through unchanged, since its bytes never equal
// these ASCII characters.
std::string notification_body(std::string_view message) {
  std::string body;
  body.reserve(message.size());
  for (const char c : message) {
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      default:
        body += c;
    }
  }
  return body;
}

NotificationRoute notification_route() { return NotificationRoute::service; }

void _notify(std::string_view title, std::string_view message) {
  try {
    // libdbus aborts the process on strings that are not UTF-8, so they are refused first.
    if (!text::is_valid_utf8(title) || !text::is_valid_utf8(message)) throw OtherError("text is not UTF-8");
    // Opened before the message is created, so a missing bus throws while there is nothing to
    // free.
    SessionBus bus;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
    if (call == nullptr) throw OtherError("out of memory");
    // A string_view need not end in a zero byte, but libdbus reads C strings; the copy must
    // outlive the appends below.
    const std::string summary(title);
    // Servers may read the body as markup; names from the network must show as they are.
    const std::string body = notification_body(message);
    const char* app_name = APP_NAME;
    // Zero asks for a new notification instead of replacing an earlier one.
    const dbus_uint32_t replaces_id = 0;
    const char* icon = "vantrel";
    const char* summary_text = summary.c_str();
    const char* body_text = body.c_str();
    const dbus_int32_t expiry = NOTIFICATION_EXPIRY_MS;
    DBusMessageIter args;
    DBusMessageIter actions;
    DBusMessageIter hints;
    // The appends must give the signature susssasa{sv}i in exactly this order, or the service
    // rejects the call.
    dbus_message_iter_init_append(call, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_name);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_text);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_text);
    // No actions are offered, but the empty array still has to be there to keep the signature.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions);
    dbus_message_iter_close_container(&args, &actions);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    append_string_hint(hints, "sound-name", DEFAULT_SOUND);
    append_string_hint(hints, "desktop-entry", "vantrel");
    dbus_message_iter_close_container(&args, &hints);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expiry);
    bus.call(call, NOTIFY_REPLY_TIMEOUT_MS);
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").debug("Notification failed: %s", e.what());
  }
}

}  // namespace vantrel::platform
