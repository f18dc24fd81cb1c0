// Helpers of the Linux platform tests: child processes we own, a private session bus, a fake
// file manager on it.
#pragma once

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/probe.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace vantrel::test {

// ChildProcess runs a program (output to /dev/null) and stops and reaps it when it goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Bounded: a child that ignores SIGTERM for 2 s is killed.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// PrivateBus is a session bus of its own in `dir`, named in DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}),
        env_("DBUS_SESSION_BUS_ADDRESS", address_) {
    ready_ = daemon_.started() && wait_for_file(dir / "bus", std::chrono::seconds(10));
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  ChildProcess daemon_;
  ScopedEnv env_;
  bool ready_ = false;
};

// BusClient is a raw connection to the private bus for the fakes and checks of the tests.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    connection_ = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection_ != nullptr && !dbus_bus_register(connection_, nullptr)) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
  }
  ~BusClient() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  DBusConnection* get() const { return connection_; }

  bool own(const char* name) {
    return connection_ != nullptr &&
           dbus_bus_request_name(connection_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  }
  // Waits until someone owns `name`, at most `limit`.
  bool wait_owner(const char* name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (connection_ != nullptr && std::chrono::steady_clock::now() < deadline) {
      if (dbus_bus_name_has_owner(connection_, name, nullptr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  DBusConnection* connection_ = nullptr;
};

// FakeFileManager owns org.freedesktop.FileManager1 on the bus and records the first URI of
// one ShowItems call, answering it, on a thread that ends after the call or `limit`.
class FakeFileManager {
 public:
  FakeFileManager(const std::string& address, std::chrono::milliseconds limit) : client_(address) {
    owned_ = client_.own("org.freedesktop.FileManager1");
    if (!owned_) return;
    thread_ = std::thread([this, limit] { serve(limit); });
  }
  ~FakeFileManager() {
    if (thread_.joinable()) thread_.join();
  }
  bool owned() const { return owned_; }
  // The URI it was asked to show, once the thread has ended.
  std::string wait_uri() {
    if (thread_.joinable()) thread_.join();
    return uri_;
  }

 private:
  void serve(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      dbus_connection_read_write(client_.get(), 50);
      while (DBusMessage* message = dbus_connection_pop_message(client_.get())) {
        const bool show = dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems");
        if (show) {
          DBusMessageIter args;
          DBusMessageIter uris;
          if (dbus_message_iter_init(message, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&args, &uris);
            const char* uri = nullptr;
            if (dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&uris, &uri);
            if (uri != nullptr) uri_ = uri;
          }
          DBusMessage* reply = dbus_message_new_method_return(message);
          dbus_connection_send(client_.get(), reply, nullptr);
          dbus_connection_flush(client_.get());
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
        if (show) return;
      }
    }
  }

  BusClient client_;
  bool owned_ = false;
  std::string uri_;
  std::thread thread_;
};

}  // namespace vantrel::test
