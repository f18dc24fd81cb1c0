/*
 * Shows a growing list of one-line entries, each painted by hand as a coloured glyph, a text and
 * an optional channel at the right. add() appends to the model, which tells the view, and the
 * delegate reads the row straight from the model when it paints. A row with an open_path acts as a
 * link: it is underlined, changes the cursor, opens on a left click and has a context menu.
 */
#include "app/ui/history_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>

#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"
#include "platform/app_info.h"

namespace vantrel::app::ui {

namespace {

constexpr int GLYPH_PX = 13;
constexpr int TEXT_PX = 11;
constexpr int ROW_PADDING_X = 4;  // padx of a row
constexpr int ROW_PADDING_Y = 1;  // pady of a row
constexpr int GLYPH_GAP = 4;      // between glyph and text
constexpr int CHANNEL_GAP = 12;   // between text and channel
constexpr double CHANNEL_SHARE = 0.6;  // most of a row's width the channel takes

const char* tone_colour(Tone tone) {
  switch (tone) {
    case Tone::Green:
      return GREEN;
    case Tone::Teal:
      return TEAL;
    case Tone::Red:
      return RED;
  }
  return GREY;
}

QFont sized(QFont font, int px, bool bold, bool underline) {
  font.setPixelSize(px);
  font.setBold(bold);
  font.setUnderline(underline);
  return font;
}

}  // namespace

int HistoryModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: rows have no children, so a valid parent has none to count.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const HistoryRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return QString::fromStdString(r.glyph + " " + r.text);
    case Qt::AccessibleDescriptionRole:
    case Qt::ToolTipRole:
      // An empty channel gives a null value, so no tooltip is shown for it.
      return r.channel.empty() ? QVariant() : QVariant(QString::fromStdString(r.channel));
    default:
      return {};
  }
}

void HistoryModel::append(HistoryRow row) {
  const int at = rowCount();
  // Qt needs the range announced before the vector grows; with 3 rows held, the new one is
  // announced as 3 to 3.
  beginInsertRows({}, at, at);
  rows_.push_back(std::move(row));
  endInsertRows();
}

void HistoryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The cast holds only while the view shows a HistoryModel directly; a proxy model between them
  // would break it.
  const auto* model = static_cast<const HistoryModel*>(index.model());
  const HistoryRow& row = model->row(index.row());
  painter->save();
  const QRect area = option.rect.adjusted(ROW_PADDING_X, ROW_PADDING_Y, -ROW_PADDING_X, -ROW_PADDING_Y);
  const QFont glyph_font = sized(option.font, GLYPH_PX, true, false);
  painter->setFont(glyph_font);
  painter->setPen(QColor(tone_colour(row.tone)));
  const QString glyph = QString::fromStdString(row.glyph);
  painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, glyph);
  // Measured with the glyph's own bold font, as the text starts where the glyph ends plus the gap.
  const int text_left = area.left() + QFontMetrics(glyph_font).horizontalAdvance(glyph) + GLYPH_GAP;
  // The channel at the right end, in GREY; the text gives way to it.
  int text_right = area.right();
  if (!row.channel.empty()) {
    const QFont channel_font = sized(option.font, TEXT_PX, false, false);
    painter->setFont(channel_font);
    painter->setPen(QColor(channel_colour(row.channel_state)));
    // A long channel (the plain one, in some languages) leaves the text its share: it is cut at
    // its end, whole in the tooltip and the accessible description.
    const QFontMetrics metrics(channel_font);
    // An area 300 wide lets the channel have 180; with the gap of 12, at least 108 remain for
    // glyph and text.
    const int room = static_cast<int>(area.width() * CHANNEL_SHARE);
    const QString channel = metrics.elidedText(QString::fromStdString(row.channel), Qt::ElideRight, room);
    painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter, channel);
    text_right -= metrics.horizontalAdvance(channel) + CHANNEL_GAP;
  }
  const bool link = row.open_path.has_value();
  painter->setFont(sized(option.font, TEXT_PX, false, link));
  painter->setPen(link ? QColor(TEAL) : option.palette.color(QPalette::Text));
  // A very narrow row can put text_right left of text_left; the width then becomes 0, not
  // negative.
  const QRect text_area(text_left, area.top(), std::max(0, text_right - text_left), area.height());
  // Cut in the middle, so that both the start and the end of a long text stay readable.
  const QString text = QFontMetrics(painter->font()).elidedText(QString::fromStdString(row.text), Qt::ElideMiddle,
                                                                text_area.width());
  painter->drawText(text_area, Qt::AlignLeft | Qt::AlignVCenter, text);
  painter->restore();
}

QSize HistoryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Both fonts share the row, so the taller one counts: heights of 16 and 14 give a row of 18 with
  // the padding.
  const int height = std::max(QFontMetrics(sized(option.font, GLYPH_PX, true, false)).height(),
                              QFontMetrics(sized(option.font, TEXT_PX, false, false)).height());
  return {0, height + 2 * ROW_PADDING_Y};
}

HistoryList::HistoryList(QWidget* parent) : QListView(parent) {
  setModel(&model_);
  setItemDelegate(&delegate_);
  // Lets the view measure one row for all, which holds because sizeHint() ignores the index.
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Without tracking, move events come only while a button is held, and the hand cursor would not
  // appear on hover.
  setMouseTracking(true);
  setStyleSheet("QListView { background: transparent; border: none; }");
  viewport()->setAutoFillBackground(false);
}

void HistoryList::add(HistoryRow row) {
  model_.append(std::move(row));
  // One scroll for all the rows added in one pass of the event loop: a batch of small files
  // adds thousands, and each scroll lays the whole list out again.
  if (scroll_pending_) return;
  // Adding 1000 rows in one pass sets this once and starts one timer; rows added after it fires
  // start another.
  scroll_pending_ = true;
  QTimer::singleShot(0, this, [this] {
    scroll_pending_ = false;
    scrollToBottom();
  });
}

void HistoryList::mouseReleaseEvent(QMouseEvent* event) {
  QListView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) return;
  const HistoryRow& row = model_.row(index.row());
  if (row.open_path && open_file) open_file(*row.open_path);
}

void HistoryList::mouseMoveEvent(QMouseEvent* event) {
  QListView::mouseMoveEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  const bool link = index.isValid() && model_.row(index.row()).open_path.has_value();
  viewport()->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QMenu* HistoryList::context_menu(const QModelIndex& index) {
  if (!index.isValid()) return nullptr;
  // Copied, since the menu can stay open while new rows are added and move the stored ones.
  const std::optional<std::filesystem::path> file = model_.row(index.row()).open_path;
  if (!file) return nullptr;
  auto* menu = new QMenu(this);
  menu->setObjectName("historyMenu");
  QAction* show = menu->addAction(qs(i18n::t("show_in_folder")));
  show->setObjectName("showInFolderAction");
  connect(show, &QAction::triggered, this, [this, path = *file] {
    if (show_in_folder) show_in_folder(path);
  });
  QAction* copy = menu->addAction(qs(i18n::t("copy_path")));
  copy->setObjectName("copyPathAction");
  connect(copy, &QAction::triggered, this, [path = *file] {
    QGuiApplication::clipboard()->setText(QDir::toNativeSeparators(qs(platform::utf8(path))));
  });
  return menu;
}

void HistoryList::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = context_menu(indexAt(event->pos()));
  if (menu == nullptr) {
    event->ignore();
    return;
  }
  // popup() returns at once, so the menu has to delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  event->accept();
}

}  // namespace vantrel::app::ui
