/*
 * Dresses the process in two layers: a palette that the Fusion style paints from, and a style
 * sheet over it for what a palette cannot express, such as rounded corners. The two widget helpers
 * copy the current font or palette, change some entries and set the copy back, so the rest
 * survives. The last function turns a channel state into one of the header's colour strings.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace vantrel::app::ui {

namespace {

// Plain buttons take the accent; buttons that state their own fill (transparent, red) carry
// a style of their own. A dialog's buttons keep a common width, as a desktop's dialogs do, so a
// short word such as "No" never sits tight against its edges. Cards are rounded frames.
constexpr const char* STYLE_SHEET = R"(
* { dialogbuttonbox-buttons-have-icons: 0; }
QPushButton {
  background-color: #1f538d;
  color: #dce4ee;
  border: none;
  border-radius: 6px;
  padding: 2px 10px;
}
QPushButton:hover { background-color: #14375e; }
QPushButton:focus { outline: none; border: 1px solid #3b8ed0; }
QDialogButtonBox QPushButton { min-width: 64px; }
QProgressBar {
  background-color: #4a4d50;
  border: none;
  border-radius: 5px;
}
QCheckBox::indicator {
  width: 18px;
  height: 18px;
  border: 2px solid #3e454a;
  border-radius: 6px;
  background-color: transparent;
}
QCheckBox::indicator:checked { background-color: #1f538d; border-color: #1f538d; }
QCheckBox::indicator:hover { border-color: #14375e; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: #4a4d50; border-radius: 5px; min-height: 20px; }
QScrollBar::handle:vertical:hover { background: #5a5e62; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QToolTip { color: #dce4ee; background-color: #2b2b2b; border: 1px solid #3e454a; }
)";

}  // namespace

void apply_dark_theme(QApplication& app) {
  // The application takes ownership of the style object.
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  const QColor window("#242424"), text("#dce4ee"), base("#1d1e1e"), button("#2b2b2b"), disabled("#6b6b6b");
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor("#2b2b2b"));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(RED));
  p.setColor(QPalette::Highlight, QColor(ACCENT));
  p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  p.setColor(QPalette::Link, QColor("#3b8ed0"));
  p.setColor(QPalette::ToolTipBase, button);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  // setColor without a group writes the active, inactive and disabled colours alike, so this loop
  // has to come after the calls above; run before them, its grey would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  app.setPalette(p);
  app.setStyleSheet(STYLE_SHEET);
}

void set_font(QWidget* widget, int pixel_size, bool bold, bool italic) {
  QFont font = widget->font();
  font.setPixelSize(pixel_size);
  // Both flags are written on each call, so the default arguments take an earlier bold or italic
  // away.
  font.setBold(bold);
  font.setItalic(italic);
  widget->setFont(font);
}

void set_text_colour(QWidget* widget, const char* colour) {
  QPalette p = widget->palette();
  // Without a group these calls also replace the disabled colours, so the application's grey for
  // them no longer applies to this widget.
  p.setColor(QPalette::WindowText, QColor(colour));
  p.setColor(QPalette::ButtonText, QColor(colour));
  p.setColor(QPalette::Text, QColor(colour));
  widget->setPalette(p);
}

const char* channel_colour(secure::ChannelState state) {
  switch (state) {
    case secure::ChannelState::verified:
      return GREEN;
    case secure::ChannelState::unverified:
      return GREY;
    case secure::ChannelState::plain:
      // Plain shares the final return with any value outside the enumerators, so an unknown state
      // never looks verified. Leaving out a default label lets compilers warn about an enumerator
      // without a case.
      break;
  }
  return AMBER;
}

}  // namespace vantrel::app::ui
