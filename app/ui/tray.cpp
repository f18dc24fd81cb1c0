/*
 * Finds the icon file, turns it into the tray image and connects the menu and icon clicks to the
 * window's actions. The constructor wraps each action so that a Qt signal only hands it to the
 * poster. Stopping hides the icon but keeps the icon and menu objects until destruction.
 */
#include "app/ui/tray.h"

#include <QColor>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <system_error>

#include "app/ui/theme.h"
#include "core/i18n/i18n.h"
#include "platform/app_info.h"
#include "platform/notify.h"

namespace vantrel::app::ui {

std::filesystem::path resource_dir() {
  const std::filesystem::path beside = platform::current_executable().parent_path();
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so the search
  // simply moves on.
  if (std::filesystem::exists(beside / "icon_64.png", ec)) return beside;
  // An install below a prefix on Linux keeps them out of bin/.
  const std::filesystem::path shared = beside.parent_path() / "share" / "vantrel";
  // An executable in /usr/bin leads to /usr/share/vantrel. With the image in neither place the
  // executable's folder is returned, and the image function then falls back to drawing.
  return std::filesystem::exists(shared / "icon_64.png", ec) ? shared : beside;
}

std::filesystem::path _get_icon_path() { return resource_dir() / "icon_64.png"; }

QImage _create_tray_icon_image(int size, const std::filesystem::path& file) {
  QImage loaded;
  if (!file.empty() && loaded.load(QString::fromStdString(platform::utf8(file))) && !loaded.isNull())
    return loaded.convertToFormat(QImage::Format_ARGB32)
        .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(TEAL));
  // At size 64 the disc spans 4 to 60 and the letter's box starts at (24, 22).
  painter.drawEllipse(QRectF(4, 4, size - 8, size - 8));
  // The pen was off to leave the disc without an outline; drawText needs it back.
  painter.setPen(Qt::black);
  const QString letter = QString(platform::APP_NAME).left(1);
  painter.drawText(QRect(size / 2 - 8, size / 2 - 10, size, size), Qt::AlignLeft | Qt::AlignTop, letter);
  return image;
}

Tray::Tray(TrayActions actions, UiPost post, const std::filesystem::path& image, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  // Each action reaches the window as a post, never from inside the menu's own signal.
  auto posted = [post](std::function<void()> action) {
    // Both are captured by copy because the signal arrives long after the constructor's arguments
    // are gone. An empty poster or action makes the click do nothing.
    return [post, action] {
      if (post && action) post(action);
    };
  };
  QAction* open = menu_->addAction(QString::fromStdString(i18n::t("tray_open")));
  QAction* about = menu_->addAction(QString::fromStdString(i18n::t("tray_about")));
  QAction* devices = menu_->addAction(QString::fromStdString(i18n::t("devices_title")));
  QAction* quit = menu_->addAction(QString::fromStdString(i18n::t("tray_quit")));
  menu_->setDefaultAction(open);
  connect(open, &QAction::triggered, this, posted(actions.open));
  connect(about, &QAction::triggered, this, posted(actions.about));
  connect(devices, &QAction::triggered, this, posted(actions.devices));
  connect(quit, &QAction::triggered, this, posted(actions.quit));
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [open_window = posted(actions.open)](QSystemTrayIcon::ActivationReason reason) {
            // A right click arrives as another reason and only brings up the menu. A double click
            // may report both reasons, so the open action can be posted twice.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) open_window();
          });
  icon_->setIcon(QIcon(QPixmap::fromImage(_create_tray_icon_image(64, image))));
  icon_->setToolTip(platform::APP_NAME);
  // The icon does not own the menu. Declaring menu_ before icon_ destroys the icon first, so it
  // never points to a deleted menu.
  icon_->setContextMenu(menu_.get());
  icon_->show();
}

Tray::~Tray() { stop(); }

void Tray::show_message(const std::string& title, const std::string& message) {
  if (icon_)
    icon_->showMessage(QString::fromStdString(title), QString::fromStdString(message), icon_->icon(),
                       platform::NOTIFICATION_EXPIRY_MS);
}

void Tray::stop() {
  if (icon_) icon_->hide();
}

}  // namespace vantrel::app::ui
