// The notification-area icon with its menu, and the images of the app's icons.
#pragma once
#include <QImage>
#include <QObject>
#include <filesystem>
#include <memory>
#include <string>

#include "app/logic/ui_post.h"

class QMenu;
class QSystemTrayIcon;

namespace vantrel::app::ui {

// The folder of icon.ico and icon_64.png: the running executable's own (the build folder, the
// Windows install), else share/vantrel beside its bin folder (an install on Linux).
std::filesystem::path resource_dir();
// The tray image file: icon_64.png in the resource folder.
std::filesystem::path _get_icon_path();

// The tray image, `size` pixels square: the image file scaled smoothly, or, when it is missing
// or unreadable, a drawn one: transparent, a teal disc from 4 to size - 4, and a black "V" with
// its top-left corner at (size / 2 - 8, size / 2 - 10).
QImage _create_tray_icon_image(int size = 64, const std::filesystem::path& file = _get_icon_path());

// TrayActions are what the menu items and a click on the icon ask of the window.
struct TrayActions {
  std::function<void()> open;
  std::function<void()> about;
  std::function<void()> quit;
  std::function<void()> devices;
};

// Tray is the icon in the notification area, named and tooltipped "Vantrel", with the menu
// Open / About / Devices / Quit in the language chosen at start; a left click on the icon opens the
// window. Each action is posted to the UI thread, so the menu has closed before it runs.
class Tray : public QObject {
  Q_OBJECT
 public:
  // `image` is the tray image file (icon_64.png in the resource folder).
  Tray(TrayActions actions, UiPost post, const std::filesystem::path& image = _get_icon_path(),
       QObject* parent = nullptr);
  ~Tray() override;
  // Takes the icon out of the notification area.
  void stop();
  // Shows a message from the icon with the icon's image and the system's default sound; the
  // title and message are plain text (Windows shows it as a toast).
  void show_message(const std::string& title, const std::string& message);
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace vantrel::app::ui
