/*
 * Swaps a variable's value for the lifetime of an object.
 */
#include "tests/support/scoped_env.h"

namespace vantrel::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

}  // namespace vantrel::test
