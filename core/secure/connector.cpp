/*
 * Passes encrypted links between senders by move: take lends one out of kept_ and keep puts it
 * back, so a link is owned by either the map or its user. One mutex guards the three maps, and
 * connections close only after it is released.
 */
#include "core/secure/connector.h"

namespace vantrel::secure {

Connector::Connector(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {}

Connector::~Connector() { close_all(); }

Link Connector::take(const std::string& host, std::uint16_t port) {
  std::vector<Kept> stale;  // closed outside the lock: closing sends an alert
  Link found;
  {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find({host, port});
    if (it == kept_.end()) return {};
    auto& links = it->second;
    const auto now = std::chrono::steady_clock::now();
    // The newest link is tried first. With links kept at 0 s and 10 s, a take at 16 s hands out
    // the second, 6 s old; the first stays until a later take or close_all. An age of exactly
    // KEEP_FOR is already too old.
    while (!links.empty()) {
      Kept kept = std::move(links.back());
      links.pop_back();
      if (now - kept.since < KEEP_FOR && !kept.link.stream().peer_closed()) {
        found = std::move(kept.link);
        break;
      }
      stale.push_back(std::move(kept));
    }
    if (links.empty()) kept_.erase(it);
  }
  found.reused = static_cast<bool>(found);
  return found;
}

void Connector::keep(const std::string& host, std::uint16_t port, Link link) {
  if (!link || !link.encrypted()) return;
  std::lock_guard lock(mutex_);
  auto& links = kept_[{host, port}];
  if (links.size() < MAX_KEPT_PER_PEER) {
    links.push_back({std::move(link), std::chrono::steady_clock::now()});
    return;
  }
  // No room: `link` closes on the way out, after the lock.
}

void Connector::close_all() {
  // Filled by the swap and destroyed after the inner block, so slow closing holds up no other
  // caller.
  std::map<Key, std::vector<Kept>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(kept_);
  }
}

std::optional<bool> Connector::probed(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  const auto it = probes_.find({host, port});
  if (it == probes_.end()) return std::nullopt;
  return it->second;
}

bool Connector::accepted(std::uint32_t batch_id) const {
  std::lock_guard lock(mutex_);
  return accepted_.contains(batch_id);
}

void Connector::note_accepted(std::uint32_t batch_id) {
  std::lock_guard lock(mutex_);
  accepted_.insert(batch_id);
}

void Connector::remember_probe(const std::string& host, std::uint16_t port, bool answers_tls) {
  std::lock_guard lock(mutex_);
  probes_[{host, port}] = answers_tls;
}

}  // namespace vantrel::secure
