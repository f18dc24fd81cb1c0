/*
 * Implements the environment helpers with the C library's calls.
 */
#include <cstdlib>

#include "tests/support/scoped_env.h"

namespace vantrel::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    // The 1 replaces a value that is already set.
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // The copy survives later changes; a variable set to empty gives "", not nullopt.
  return std::string(value);
}

}  // namespace vantrel::test
