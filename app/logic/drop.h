// What a drop of files on the window becomes: one batch for a peer row, or files for the
// pending-share queue anywhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/batch.h"

namespace vantrel::app {

// DroppedItem is one item of a drop: its local path, or nothing for an item that is not a local
// file (a web address, text).
using DroppedItem = std::optional<std::filesystem::path>;

// The batch for a drop on a peer row: the items in the order given, each file as itself and each
// folder expanded as the send-folder action expands it (its files under names relative to the
// folder's parent). Nothing, and so no change at all, when the drop holds no item, an item that
// is not a local file, or a path that is neither a file nor a folder, or when it comes to no
// file (empty folders only).
std::optional<std::vector<batch::Entry>> drop_batch(const std::vector<DroppedItem>& items);

// The files a drop elsewhere adds to the pending-share queue: the batch's files in its order
// (the queue holds files, so a folder's files join it one by one, each to be offered under its
// own name); nothing when drop_batch refuses the drop.
std::optional<std::vector<std::filesystem::path>> drop_files(const std::vector<DroppedItem>& items);

}  // namespace vantrel::app
