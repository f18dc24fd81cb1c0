/*
 * Forwards InstanceGuard's calls to the backend's Impl, whose destruction frees the lock.
 */
#include "platform/single_instance.h"

#include "platform/single_instance_impl.h"

namespace vantrel::platform {

// Defined here because unique_ptr needs the complete Impl to destroy it.
InstanceGuard::InstanceGuard() = default;
InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;

void InstanceGuard::on_raise_request(std::function<void()> handler) {
  // A guard that holds nothing discards the handler, which then never runs.
  if (impl_) impl_->on_raise_request(std::move(handler));
}

void InstanceGuard::on_quit_request(std::function<void()> handler) {
  if (impl_) impl_->on_quit_request(std::move(handler));
}

void InstanceGuard::release() noexcept { impl_.reset(); }

}  // namespace vantrel::platform
