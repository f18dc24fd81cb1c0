/*
 * Normalises paths as text for comparison and keeps the ordered list of files waiting to be sent.
 * Additions are filtered against the queue, and take_all() hands over the whole batch.
 */
#include "platform/pending_queue.h"

#include <system_error>

namespace vantrel::platform {

std::string path_compare_form(std::string_view path, PathRules rules) {
  const auto is_separator = [rules](char c) { return c == '/' || (rules == PathRules::Windows && c == '\\'); };
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  // A network path (\\server\share) keeps its two leading separators.
  if (rules == PathRules::Windows && path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    out = "//";
    i = 2;
  } else if (!path.empty() && is_separator(path[0])) {
    out = "/";
    i = 1;
  }
  // The prefix already ends in a separator, so the first part kept gets none.
  bool first = true;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    i = end + 1;
  }
  // "a/" and "a" name the same; a path made only of "." parts is ".".
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

std::vector<std::filesystem::path> PendingQueue::append_new(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> appended;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    bool queued = false;
    // files_ grows during the outer loop, so a path repeated within `paths` is also caught here.
    for (const auto& file : files_) {
      if (paths_equal(file, path)) {
        queued = true;
        break;
      }
    }
    if (queued) continue;
    files_.push_back(path);
    appended.push_back(path);
  }
  return appended;
}

std::vector<std::filesystem::path> PendingQueue::take_all() {
  std::vector<std::filesystem::path> taken;
  taken.swap(files_);
  return taken;
}

}  // namespace vantrel::platform
