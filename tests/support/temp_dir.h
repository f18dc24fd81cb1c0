// TempDir is a fresh folder under the system's temporary folder, removed with its contents
// when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file `relative` below the folder, creating its parents.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // Reads a whole file.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::test
