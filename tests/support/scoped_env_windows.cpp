#include <windows.h>

#include <cstdlib>
#include <vector>

#include "core/sys/wide.h"
#include "tests/support/scoped_env.h"

namespace vantrel::test {
namespace {

using sys::narrow;
using sys::wide;

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s keeps the C runtime's copy and the process block (which children inherit) alike;
  // an empty value unsets.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

}  // namespace vantrel::test
