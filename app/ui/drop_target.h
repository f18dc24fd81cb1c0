// Files dropped on the window: what a drag carries as the app sees it, and the peer row that
// takes a drop and shows that it will while it is dragged over.
#pragma once
#include <QWidget>
#include <functional>
#include <vector>

#include "app/logic/drop.h"

class QMimeData;

namespace vantrel::app::ui {

// The items a drag carries: each of its URLs as a local path, or as nothing when it is not a
// local file; empty when it carries no URL at all (text alone).
std::vector<DroppedItem> dropped_items(const QMimeData* mime);

// Whether a drag is one the window takes: one or more URLs, every one a local file.
bool takes_drop(const QMimeData* mime);

// DropRow is a peer row that takes drops of local files: highlighted (property "dropTarget",
// a teal frame) while such a drag is over it, handing the dropped items to `on_drop`.
class DropRow : public QWidget {
 public:
  explicit DropRow(QWidget* parent = nullptr);
  std::function<void(const std::vector<DroppedItem>& items)> on_drop;
  bool highlighted() const { return highlighted_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void highlight(bool on);
  bool highlighted_ = false;
};

}  // namespace vantrel::app::ui
