/*
 * Decides whether a drag can be taken and lights up the row under it. The enter, move and drop
 * handlers all ask takes_drop(), so a drag is judged by the same test throughout, and highlight()
 * goes on at an accepted enter and off at leave or drop.
 */
#include "app/ui/drop_target.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

#include "app/ui/theme.h"
#include "platform/app_info.h"

namespace vantrel::app::ui {

std::vector<DroppedItem> dropped_items(const QMimeData* mime) {
  std::vector<DroppedItem> items;
  if (mime == nullptr || !mime->hasUrls()) return items;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
      items.emplace_back(platform::from_utf8(url.toLocalFile().toStdString()));
    } else {
      // A URL that is not a local file keeps its place as an empty item: one file and one web link
      // give two items, and takes_drop() then refuses the whole drag.
      items.emplace_back(std::nullopt);
    }
  }
  return items;
}

bool takes_drop(const QMimeData* mime) {
  const std::vector<DroppedItem> items = dropped_items(mime);
  // all_of() is true for no items, so the empty case needs its own test.
  return !items.empty() && std::all_of(items.begin(), items.end(), [](const DroppedItem& item) { return item.has_value(); });
}

DropRow::DropRow(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  // The style sheet's fill and frame show on a plain widget only with a styled background.
  setAttribute(Qt::WA_StyledBackground);
  // The idle frame is transparent but just as wide, so the contents do not shift when the
  // highlight comes on.
  setStyleSheet(QString("QWidget#peerRow { border: 2px solid transparent; border-radius: 6px; }"
                        "QWidget#peerRow[dropTarget=\"true\"] { background-color: #134e4a; border-color: %1; }")
                    .arg(TEAL));
}

void DropRow::highlight(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  setProperty("dropTarget", on);
  // A dynamic property takes effect in the style sheet only after the style is applied again.
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void DropRow::dragEnterEvent(QDragEnterEvent* event) {
  if (!takes_drop(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  highlight(true);
}

void DropRow::dragMoveEvent(QDragMoveEvent* event) {
  if (takes_drop(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void DropRow::dragLeaveEvent(QDragLeaveEvent* event) {
  highlight(false);
  QWidget::dragLeaveEvent(event);
}

void DropRow::dropEvent(QDropEvent* event) {
  highlight(false);
  if (!takes_drop(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  if (on_drop) on_drop(dropped_items(event->mimeData()));
}

}  // namespace vantrel::app::ui
