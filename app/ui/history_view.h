// The transfer history as a list view: one row per finished or failed transfer, newest at the
// bottom. A model and a painting delegate rather than a widget per row, so that ten thousand
// rows still scroll smoothly.
#pragma once
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

#include "app/logic/history.h"

class QMenu;

namespace vantrel::app::ui {

// HistoryModel holds the rows; they are appended, never changed or removed.
class HistoryModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void append(HistoryRow row);
  const HistoryRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }

 private:
  std::vector<HistoryRow> rows_;
};

// HistoryDelegate paints a row: the glyph in its colour (13 px bold), then the text (11 px),
// underlined in teal when the row opens a file, and the channel at the right end in the colour of
// its state (it is also the row's accessible description and tooltip).
class HistoryDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// HistoryList is the scrolling list: a left click on a link row opens its file; rows that open
// nothing take no click. The hand cursor shows over link rows. The context menu of a link row
// (a received file) offers "Show in folder" and "Copy path".
class HistoryList : public QListView {
  Q_OBJECT
 public:
  explicit HistoryList(QWidget* parent = nullptr);
  HistoryModel& history() { return model_; }
  void add(HistoryRow row);
  // Called with the file of a clicked link row.
  std::function<void(const std::filesystem::path&)> open_file;
  // Called with the file of a link row whose "Show in folder" was chosen.
  std::function<void(const std::filesystem::path&)> show_in_folder;
  // The context menu of the row at `index` (a child of the list, to be popped up and deleted by
  // the caller); nothing for a row that opens no file.
  QMenu* context_menu(const QModelIndex& index);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  HistoryModel model_;
  HistoryDelegate delegate_;
  bool scroll_pending_ = false;
};

}  // namespace vantrel::app::ui
