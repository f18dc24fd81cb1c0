// Opening for reading never blocks on what a local process may put in a file's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/errors.h"
#include "core/fs/file.h"
#include "tests/support/temp_dir.h"

namespace vantrel::fs {
namespace {

TEST(FileLinux, OpenReadRefusesFifosDevicesAndFoldersWithoutBlocking) {
  test::TempDir tmp;
  const auto fifo = tmp.path() / "swapped.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open for ever: the check runs on another
  // thread so that a regression fails here instead of hanging the test.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero"), tmp.path()}) {
    auto opened = std::async(std::launch::async, [path] {
      try {
        File::open_read(path);
        return std::string("opened");
      } catch (const OtherError& e) {
        return std::string(e.what());
      }
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // A writer releases the blocked open, so the failure is reported rather than hung on.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      opened.wait();
      if (writer >= 0) ::close(writer);
      FAIL() << path << " blocked";
    }
    EXPECT_EQ(opened.get(), "Not a regular file: '" + path.string() + "'");
  }
}

// A failure the system reports only at the close (quota and write errors of network file
// systems) is the file's failure, not lost.
TEST(FileLinux, FinishReportsAFailedClose) {
  test::TempDir tmp;
  auto file = File::create_new(tmp.path() / "a.bin");
  ASSERT_TRUE(file.has_value());
  file->write_all("x", 1);
  ::close(static_cast<int>(file->native()));  // the close that follows fails
  EXPECT_THROW(file->finish(), OtherError);
  EXPECT_FALSE(file->valid());
  EXPECT_NO_THROW(file->finish());  // once closed, nothing more to report
}

}  // namespace
}  // namespace vantrel::fs
