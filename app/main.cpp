// vantrel: the desktop app. One instance per user session; a later launch hands its files to
// the running one and brings its window to the front.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <memory>

#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "core/about_config.h"
#include "core/i18n/i18n.h"
#include "core/sys/library_search.h"
#include "platform/app_info.h"
#include "platform/launcher.h"
#include "platform/stop_requests.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  sys::restrict_library_search();
  const std::vector<std::filesystem::path> args = platform::command_line_args(argc, argv);
  // `vantrel --version` answers before anything starts, as vantrel-cli does.
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("vantrel %s\n", VANTREL_VERSION);
    return 0;
  }
  platform::LauncherSteps steps;
  steps.select_language = [] { i18n::init(); };
  steps.run_app = [&argc, argv](std::vector<std::filesystem::path> pending, platform::InstanceGuard& guard) {
    platform::declare_app_id();
    QApplication app(argc, argv);
    QApplication::setApplicationName(platform::APP_NAME);
    QApplication::setDesktopFileName("vantrel");
    // Closing the window only hides it; the tray's Quit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    app::ui::apply_dark_theme(app);
    // Qt's own texts (dialog buttons) in the language the catalogue chose.
    QTranslator qt_texts;
    const std::string_view language = i18n::current_locale();
    const QLocale locale(QString::fromUtf8(language.data(), static_cast<qsizetype>(language.size())));
    if (qt_texts.load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QApplication::installTranslator(&qt_texts);

    auto window = std::make_unique<app::ui::VantrelWindow>(std::move(pending));
    // A later launch asks this instance to come forward, on the guard's own thread.
    guard.on_raise_request([post = window->post(), shown = window.get()] { post([shown] { shown->_show_window(); }); });
    // The Windows installer and uninstaller ask the program to end as the tray's Quit does.
    guard.on_quit_request([post = window->post(), shown = window.get()] { post([shown] { shown->_full_quit(); }); });
    // SIGINT and SIGTERM (Ctrl-C and closing the console on Windows) quit as the tray's Quit does.
    auto stop_requests = std::make_unique<platform::StopRequests>(
        [post = window->post(), shown = window.get()] { post([shown] { shown->_full_quit(); }); });
    window->show();
    QApplication::exec();
    stop_requests.reset();
    guard.on_raise_request({});
    guard.on_quit_request({});
    window.reset();
  };
  return platform::run_launcher(args, steps);
}
