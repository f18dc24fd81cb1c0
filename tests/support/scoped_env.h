// ScopedEnv sets or unsets an environment variable of this process (and so of the children it
// starts) and restores the earlier value when it goes. Values are UTF-8.
#pragma once

#include <optional>
#include <string>

namespace vantrel::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets (value) or unsets (nothing) a variable.
void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);

}  // namespace vantrel::test
