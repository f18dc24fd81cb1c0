// The window-free part of the pending-share queue: the files waiting for the next send press.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Separator and case rules of a platform's path comparison.
enum class PathRules { Posix, Windows };

// A path in comparable form: under Windows rules "\" becomes "/"; repeated separators and "."
// components are dropped (a leading "//" of a network path is kept); ".." and links are left
// alone and the file system is not consulted. Case is not touched.
std::string path_compare_form(std::string_view utf8_path, PathRules rules);

// True when two paths name the same path as this platform compares names: case-insensitive
// with either separator on Windows, exact on Linux, both after path_compare_form.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// PendingQueue is the ordered list of files waiting to be shared, oldest first. Only the UI
// thread touches it.
class PendingQueue {
 public:
  PendingQueue() = default;
  // The launcher's list, taken unchanged (a path named twice stays twice).
  explicit PendingQueue(std::vector<std::filesystem::path> initial) : files_(std::move(initial)) {}

  // Appends each path that names an existing regular file and equals no queued path, in
  // order. Returns true when at least one was appended (the window then refreshes its banner
  // and comes to the front).
  bool add_pending_files(const std::vector<std::filesystem::path>& paths) { return !append_new(paths).empty(); }
  // The same, returning the paths that were appended, in order.
  std::vector<std::filesystem::path> append_new(const std::vector<std::filesystem::path>& paths);

  void clear() { files_.clear(); }
  // Empties the queue and returns what it held, for one batch.
  std::vector<std::filesystem::path> take_all();

  const std::vector<std::filesystem::path>& files() const { return files_; }
  bool empty() const { return files_.empty(); }
  std::size_t size() const { return files_.size(); }

 private:
  std::vector<std::filesystem::path> files_;
};

}  // namespace vantrel::platform
