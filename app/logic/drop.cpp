/*
 * Turns dropped items into batch entries or bare file paths, all or nothing: one refused item
 * discards the entries gathered before it, and drop_files builds on drop_batch so that both accept
 * the same drops.
 */
#include "app/logic/drop.h"

namespace vantrel::app {

std::optional<std::vector<batch::Entry>> drop_batch(const std::vector<DroppedItem>& items) {
  if (items.empty()) return std::nullopt;
  std::vector<batch::Entry> entries;
  for (const DroppedItem& item : items) {
    if (!item || item->empty()) return std::nullopt;
    batch::PathEntries found = batch::entries_for_path(*item);
    if (found.kind != batch::PathKind::file && found.kind != batch::PathKind::folder) return std::nullopt;
    // Entries move over in drop order: a file followed by a folder of three files gives four
    // entries, the single file first.
    entries.insert(entries.end(), std::make_move_iterator(found.entries.begin()),
                   std::make_move_iterator(found.entries.end()));
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::optional<std::vector<std::filesystem::path>> drop_files(const std::vector<DroppedItem>& items) {
  auto entries = drop_batch(items);
  if (!entries) return std::nullopt;
  std::vector<std::filesystem::path> files;
  files.reserve(entries->size());
  for (batch::Entry& entry : *entries) files.push_back(std::move(entry.file_path));
  return files;
}

}  // namespace vantrel::app
