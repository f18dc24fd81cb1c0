#include <dbus/dbus.h>

#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/linux/session_bus_linux.h"
#include "platform/open_path.h"
#include "platform/process.h"

namespace vantrel::platform {
namespace {

// How long xdg-open may take to hand the path over before it counts as started, in ms; some
// desktops keep it running as long as the opened application.
constexpr std::chrono::milliseconds HANDLER_START_LIMIT{5000};
// How long the file manager may take to acknowledge, in milliseconds.
constexpr int FILE_MANAGER_REPLY_TIMEOUT_MS = 5000;

// A file:// URI for an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : std::filesystem::absolute(path).string()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += HEX[byte >> 4];
      uri += HEX[byte & 0x0f];
    }
  }
  return uri;
}

// Asks the desktop's file manager (org.freedesktop.FileManager1) to show the item.
void show_in_file_manager(const std::filesystem::path& path) {
  SessionBus bus;
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                   "org.freedesktop.FileManager1", "ShowItems");
  if (call == nullptr) throw OtherError("out of memory");
  const std::string uri = file_uri(path);
  const char* uri_text = uri.c_str();
  const char* startup_id = "";
  DBusMessageIter args;
  DBusMessageIter uris;
  dbus_message_iter_init_append(call, &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &uris);
  dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri_text);
  dbus_message_iter_close_container(&args, &uris);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startup_id);
  bus.call(call, FILE_MANAGER_REPLY_TIMEOUT_MS);
}

}  // namespace

void _open_path(const std::filesystem::path& path) {
  try {
    const std::optional<int> status = start_and_wait_briefly({"xdg-open", path.string()}, HANDLER_START_LIMIT);
    if (!status || *status == 0) return;
  } catch (const std::exception&) {
    // No xdg-open: the file manager below is the fallback.
  }
  try {
    show_in_file_manager(path);
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to open path %s: %s", utf8(path).c_str(), e.what());
  }
}

void _show_in_folder(const std::filesystem::path& file) {
  try {
    show_in_file_manager(file);
    return;
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").debug("No file manager selects %s: %s", utf8(file).c_str(), e.what());
  }
  const std::filesystem::path folder = file.parent_path();
  try {
    const std::optional<int> status = start_and_wait_briefly({"xdg-open", folder.string()}, HANDLER_START_LIMIT);
    if (!status || *status == 0) return;
    throw OtherError("xdg-open ended with status " + std::to_string(*status));
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to show path %s: %s", utf8(file).c_str(), e.what());
  }
}

}  // namespace vantrel::platform
