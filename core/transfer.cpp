/*
 * Numbers transfers from one process-wide counter and picks the name a file is offered under.
 */
#include "core/transfer.h"

#include <atomic>

#include "core/fs/names.h"

namespace vantrel::transfer {

std::uint64_t next_transfer_id() {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the old value, hence the added 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string offered_name(const std::filesystem::path& file_path, const std::optional<std::string>& relative_name) {
  if (relative_name && !relative_name->empty()) return *relative_name;
  return fs::path_to_utf8(file_path.filename());
}

}  // namespace vantrel::transfer
