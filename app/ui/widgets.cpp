#include "app/ui/widgets.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/theme.h"

namespace vantrel::app::ui {

namespace {

// CellFollower shows and hides a layout cell together with the widget inside it, so a hidden
// widget leaves no padding behind.
class CellFollower : public QObject {
 public:
  explicit CellFollower(QWidget* cell) : QObject(cell), cell_(cell) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ShowToParent) cell_->show();
    if (event->type() == QEvent::HideToParent) cell_->hide();
    return false;
  }

 private:
  QWidget* cell_;
};

}  // namespace

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The name assistive technology reads for a button: its text without a leading glyph, so
// "📁 Open folder" is announced as "Open folder".
QString accessible_text(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.at(0).isLetterOrNumber()) return trimmed;
  const qsizetype space = trimmed.indexOf(' ');
  return space < 0 ? trimmed : trimmed.mid(space + 1).trimmed();
}

// Every label of the window shows plain text: names that came from the network must never be
// read as markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A frame of height 1 filled with `colour`.
QFrame* separator(const char* colour) {
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet(QString("background-color: %1; border: none;").arg(colour));
  return line;
}

// A rounded frame filled with `fill`, under an object name of its own so the fill stays on the
// frame and does not reach its children.
QFrame* card(const char* object_name, const char* fill, int radius) {
  auto* frame = new QFrame;
  frame->setObjectName(object_name);
  frame->setStyleSheet(QString("#%1 { background-color: %2; border-radius: %3px; }").arg(object_name, fill).arg(radius));
  return frame;
}

// A button with its own fill, hover fill and text colour.
QPushButton* styled_button(const QString& text, const char* fill, const char* hover, const char* text_colour,
                           int width, int height, int font_px, bool bold) {
  auto* button = new QPushButton(text);
  button->setStyleSheet(QString("QPushButton { background-color: %1; color: %2; border-radius: 6px; padding: 0 8px; }"
                                "QPushButton:hover { background-color: %3; }")
                            .arg(fill, text_colour, hover));
  button->setMinimumSize(width, height);
  button->setFixedHeight(height);
  set_font(button, font_px, bold);
  button->setAccessibleName(accessible_text(text));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Adds `child` to a vertical layout with outer paddings, as the window's layouts are stated:
// filling the width, or keeping its natural width against the left (west) or right (east) edge.
void place(QVBoxLayout* layout, QWidget* child, Anchor anchor, QMargins padding, int stretch) {
  auto* cell = new QWidget;
  auto* row = new QHBoxLayout(cell);
  row->setContentsMargins(padding);
  row->setSpacing(0);
  if (anchor == Anchor::East) row->addStretch(1);
  row->addWidget(child, anchor == Anchor::Fill ? 1 : 0);
  if (anchor == Anchor::West) row->addStretch(1);
  layout->addWidget(cell, stretch);
  cell->setVisible(!child->isHidden());
  child->installEventFilter(new CellFollower(cell));
}

QVBoxLayout* vbox(QWidget* parent, QMargins margins) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(margins);
  layout->setSpacing(0);
  return layout;
}

// A vertically scrolling area whose rows stack from the top.
QScrollArea* scrolling_frame(QVBoxLayout*& rows) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  inner->setAutoFillBackground(false);
  inner->setStyleSheet("background: transparent;");
  rows = vbox(inner);
  rows->addStretch(1);
  area->setWidget(inner);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace vantrel::app::ui
