/*
 * Decides what typed text leads to and runs the probe that may follow. The text is trimmed, parsed
 * as a host and port, then looked up among the listed peers; to_probe is filled only when parsing
 * and lookup both let it through. AddressProber runs a probe on a new thread, which reports
 * through the callback given to start, and keeps the thread's handle until the destructor.
 */
#include "app/logic/add_address.h"

#include "core/i18n/i18n.h"

namespace vantrel::app {

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  // The + 1 keeps the last non-blank character: for " ab " first is 1 and last is 2, so the length
  // is 2.
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

TypedAddress check_typed_address(std::string_view typed, const PeerSnapshot& peers) {
  const host_port::CheckedHostPort checked = host_port::check_host_port(trimmed(typed));
  TypedAddress verdict;
  switch (checked.check) {
    case host_port::Check::not_host_port:
      verdict.message = i18n::t("address_invalid");
      return verdict;
    case host_port::Check::not_local:
      verdict.message = i18n::t("address_not_local", {{"address", checked.address->text()}});
      return verdict;
    case host_port::Check::ok:
      break;
  }
  if (peers.lists(*checked.address)) {
    verdict.message = i18n::t("address_already_listed", {{"address", checked.address->text()}});
    return verdict;
  }
  verdict.to_probe = checked.address;
  verdict.message = i18n::t("address_checking", {{"address", checked.address->text()}});
  return verdict;
}

std::string unreachable_message(const host_port::HostPort& address) {
  return i18n::t("address_unreachable", {{"address", address.text()}});
}

AddressProber::~AddressProber() {
  std::vector<std::thread> running;
  {
    const std::lock_guard lock(mutex_);
    // The handles move to a local vector so that the joins below run without mutex_ held.
    running.swap(threads_);
  }
  for (std::thread& thread : running) thread.join();
}

void AddressProber::start(const host_port::HostPort& address, Deliver deliver) {
  const std::lock_guard lock(mutex_);
  // The lambda holds its own copies of the probe and the address, so the caller's address may go
  // away once start returns.
  threads_.emplace_back([probe = probe_, address, deliver = std::move(deliver)] {
    const bool answered = probe(address);
    if (deliver) deliver(address, answered);
  });
}

}  // namespace vantrel::app
