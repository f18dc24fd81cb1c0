// The backend's side of InstanceGuard.
#pragma once

#include <functional>

#include "platform/single_instance.h"

namespace vantrel::platform {

// InstanceGuard::Impl is what a backend holds for the first instance; its destructor frees it.
class InstanceGuard::Impl {
 public:
  virtual ~Impl() = default;
  virtual void on_raise_request(std::function<void()> handler) = 0;
  virtual void on_quit_request(std::function<void()> /*handler*/) {}
};

}  // namespace vantrel::platform
