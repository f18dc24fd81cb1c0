/*
 * Takes the instance label out of a service's full name and turns browse event kinds into text.
 */
#include "core/mdns/service.h"

#include "core/mdns/wire.h"

namespace vantrel::mdns {

std::string ServiceInfo::instance() const {
  // The leading dot makes the match start at a label boundary; a name that doesn't match comes
  // back whole.
  const std::string suffix = "." + type;
  if (name.size() > suffix.size() && labels_equal(std::string_view(name).substr(name.size() - suffix.size()), suffix))
    return name.substr(0, name.size() - suffix.size());
  return name;
}

const char* to_string(ServiceStateChange change) {
  switch (change) {
    case ServiceStateChange::Added:
      return "added";
    case ServiceStateChange::Updated:
      return "updated";
    case ServiceStateChange::Removed:
      return "removed";
  }
  return "?";
}

}  // namespace vantrel::mdns
