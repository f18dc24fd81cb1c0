// The one QApplication of a widget test program, on Qt's offscreen platform unless the
// environment names another.
#pragma once
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

#include "app/logic/channel.h"
#include "app/logic/services.h"
#include "app/ui/theme.h"
#include "core/errors.h"
#include "tests/support/temp_dir.h"

namespace vantrel::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "vantrel-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* made = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    app::ui::apply_dark_theme(*made);
    return made;
  }();
  return *app;
}

// Runs the event loop until `done` holds or `limit_ms` pass; returns `done()`.
inline bool process_until(const std::function<bool()>& done, int limit_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Services that fail at once: widget tests never touch the network.
inline app::ServiceFactory no_network_services(app::ServiceHandlers) {
  app::ServiceFactory f;
  f.make_receiver = []() -> std::unique_ptr<receiver::FileReceiverServer> { throw OtherError("no network in tests"); };
  f.make_discovery = [](int) -> std::unique_ptr<discovery::DiscoveryManager> { throw OtherError("unused"); };
  return f;
}

// This install's channel in widget tests: none (plain only), so that no test touches the
// identity in the user's data folder.
inline app::ChannelSide plain_channel() { return {}; }

// The folder of the remembered devices and the settings in widget tests: one fresh folder per
// test program, never the user's.
inline const std::filesystem::path& scratch_data_folder() {
  static const TempDir folder;
  return folder.path();
}

}  // namespace vantrel::test
