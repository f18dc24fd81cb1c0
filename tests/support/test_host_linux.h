// Test hosts of tools/testnet.sh (network namespaces on a private bridge) for C++ tests: the
// script's path, and running code inside one host.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace vantrel::test {

inline std::string testnet_script() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../tools/testnet.sh").lexically_normal().string();
}

// Runs `fn` on a thread inside the namespace of host `host` (a number or a name) of the test
// network `tag` and returns what it returns; sockets made there, and threads started there,
// stay there.
template <typename F>
auto in_test_host(const std::string& tag, const std::string& host, F fn) {
  return std::async(std::launch::async, [tag, host, fn]() mutable {
           const std::string path = "/var/run/netns/" + tag + "-" + host;
           const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) throw std::runtime_error("no namespace " + path);
           const int entered = ::setns(fd, CLONE_NEWNET);
           ::close(fd);
           if (entered != 0) throw std::runtime_error("setns failed");
           return fn();
         })
      .get();
}

}  // namespace vantrel::test
