// Building blocks of the window's layouts: plain-text labels, filled and rounded frames, styled
// buttons, and placement with outer paddings as the layouts are stated.
#pragma once
#include <QMargins>
#include <QString>
#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace vantrel::app::ui {

QString qs(const std::string& text);

// The name assistive technology reads for a button: its text without a leading glyph, so
// "📁 Open folder" is announced as "Open folder".
QString accessible_text(const QString& text);

// A label that shows plain text only: names that came from the network are never markup.
QLabel* plain_label(const QString& text, QWidget* parent = nullptr);

// A frame of height 1 filled with `colour`.
QFrame* separator(const char* colour);

// A rounded frame filled with `fill`; the fill stays on the frame, not on its children.
QFrame* card(const char* object_name, const char* fill, int radius = 8);

// A button with its own fill, hover fill and text colour, at least `width` wide and `height`
// high, with its text (less a leading glyph) as its accessible name.
QPushButton* styled_button(const QString& text, const char* fill, const char* hover, const char* text_colour,
                           int width, int height, int font_px, bool bold = false);

enum class Anchor { Fill, West, East };

// Adds `child` to a vertical layout with outer paddings: filling the width, or keeping its
// natural width against the left (west) or right (east) edge. The padding comes and goes with
// the child's visibility.
void place(QVBoxLayout* layout, QWidget* child, Anchor anchor, QMargins padding, int stretch = 0);

// A vertical layout without spacing on `parent`.
QVBoxLayout* vbox(QWidget* parent, QMargins margins = {});

// A vertically scrolling, transparent area whose rows (in `rows`) stack from the top.
QScrollArea* scrolling_frame(QVBoxLayout*& rows);

}  // namespace vantrel::app::ui
