// SentFiles records the end reports of a sender, for tests that look at them afterwards.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/transfer.h"

namespace vantrel::test {

struct SentFiles {
  std::mutex mutex;
  std::vector<std::pair<transfer::FileRecord, transfer::Ending>> ends;  // guarded by mutex

  transfer::EndHandler handler() {
    return [this](const transfer::FileRecord& file, const transfer::Ending& ending) {
      std::lock_guard lock(mutex);
      ends.emplace_back(file, ending);
    };
  }
  std::vector<std::pair<transfer::FileRecord, transfer::Ending>> all() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

}  // namespace vantrel::test
