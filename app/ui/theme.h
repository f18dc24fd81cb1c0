// The app's look: the dark appearance with a dark blue accent, the palette of the window's own
// colours, and the few style helpers the widgets share.
#pragma once
#include <QString>

#include "core/secure/trust.h"

class QApplication;
class QWidget;

namespace vantrel::app::ui {

inline constexpr const char* TEAL = "#2dd4bf";
inline constexpr const char* GREEN = "#4ade80";
inline constexpr const char* RED = "#f87171";
inline constexpr const char* GREY = "#9ca3af";
// A transfer in plain: others on the network can read it (with PLAIN_CHANNEL_GLYPH, never alone).
inline constexpr const char* AMBER = "#fbbf24";
inline constexpr const char* BG_CARD = "#1e1e2e";
// The accent of the dark blue theme: plain buttons, the focus frame, selections.
inline constexpr const char* ACCENT = "#1f538d";
inline constexpr const char* ACCENT_HOVER = "#14375e";

// Fusion with a dark palette and the app's style sheet, for the whole process. Call once,
// before the first window is made.
void apply_dark_theme(QApplication& app);

// Font of the default family at `pixel_size`, optionally bold or italic.
void set_font(QWidget* widget, int pixel_size, bool bold = false, bool italic = false);
// Text colour of a label or a button.
void set_text_colour(QWidget* widget, const char* colour);

// The colour a channel state is shown in: GREEN verified, GREY not verified, AMBER plain.
const char* channel_colour(secure::ChannelState state);

}  // namespace vantrel::app::ui
