#include "core/mdns/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "core/errors.h"
#include "core/log.h"
#include "core/mdns/querier.h"
#include "core/mdns/responder.h"
#include "core/mdns/wire.h"

namespace vantrel::mdns {

namespace {

// Packets waiting for the loop beyond this are dropped, so a flood cannot grow memory.
constexpr std::size_t MAX_QUEUED_PACKETS = 1024;
// Packets taken from one source address: on average per second, and at once after a quiet
// spell. More are dropped before they are even read, so that a flood from one host costs
// little more than receiving it and never crowds the others out of the queue above.
constexpr double PACKETS_PER_SOURCE_PER_SECOND = 50;
constexpr double PACKET_BURST_PER_SOURCE = 100;
// Sources whose share is remembered.
constexpr std::size_t MAX_SHARES = 1024;
// Browse events waiting for the event thread. Events of one instance replace each other while
// they wait, so this only fills when that many instances changed at once.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;

const log::Logger& engine_log() {
  static const log::Logger logger("vantrel.mdns");
  return logger;
}

std::string generated_host_name(std::mt19937_64& random) {
  static const char* digits = "0123456789abcdef";
  std::string name = "vantrel-";
  std::uint64_t bits = random();
  for (int i = 0; i < 12; ++i) {
    name += digits[bits & 0xF];
    bits >>= 4;
  }
  return name + ".local.";
}

}  // namespace

// EngineImpl is the engine behind the facade: the loop thread, the event thread and the parts
// they run. Browsers hold it by shared pointer so that a late cancel() finds it.
class EngineImpl final : public Loop, public std::enable_shared_from_this<EngineImpl> {
 public:
  EngineImpl(EngineOptions options, Engine& facade);
  ~EngineImpl() override { close(); }

  void start();
  void close();

  // Loop, on the loop thread.
  TimePoint now() const override { return clock_->now(); }
  TimerId at(TimePoint when, std::function<void()> task) override;
  void cancel_timer(TimerId id) override;
  Duration random_between(Duration low, Duration high) override;
  void send(const std::vector<std::uint8_t>& bytes, const std::optional<net::Endpoint>& to) override;

  // Runs `task` on the loop thread and waits for it; throws OtherError once closed.
  template <typename Result>
  Result call(std::function<Result()> task);

  void register_service(ServiceInfo& info, bool allow_rename);
  void register_async(ServiceInfo info, bool allow_rename, std::function<void(const ServiceInfo&, const std::string&)> done);
  void unregister(const ServiceInfo& info);
  std::unique_ptr<Browser> browse(const std::string& type, BrowseHandler handler);
  void cancel_browse(std::uint64_t id);
  std::optional<ServiceInfo> resolve(const std::string& type, const std::string& name, std::chrono::milliseconds timeout);
  void resolve_async(const std::string& type, const std::string& name, std::chrono::milliseconds timeout,
                     std::function<void(std::optional<ServiceInfo>)> done);
  void wait_idle();

  const std::string interface_address;
  std::string host_name;

 private:
  void post(std::function<void()> task, bool internal = false);
  void on_datagram(Datagram datagram);
  void handle(const Datagram& datagram);
  void run_loop();
  void run_events();
  // Queues an event for the event thread.
  void post_event(std::uint64_t browse_id, std::function<void()> event);
  // Queues a browse event of one instance (`key`), merged with one of the same browse and
  // instance still waiting: the handler learns the instance's latest state, not every step.
  void post_browse_event(std::uint64_t browse_id, const std::string& key, ServiceStateChange change,
                         std::function<void(ServiceStateChange)> event);
  bool on_event_thread() const { return std::this_thread::get_id() == event_thread_.get_id(); }

  Engine& facade_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<Clock> clock_;
  std::mt19937_64 random_;
  std::unique_ptr<Responder> responder_;
  std::unique_ptr<Querier> querier_;

  // Loop thread state; tasks_ under mutex_, timers touched by the loop thread only.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t queued_packets_ = 0;
  struct Share {
    double tokens;
    TimePoint updated;
  };
  std::map<std::string, Share> shares_;  // under mutex_: what each source may still send now
  bool within_share(const std::string& source);
  bool closed_ = false;
  bool stopping_ = false;
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
  std::unordered_map<TimerId, decltype(timers_)::iterator> timer_index_;
  TimerId next_timer_ = 0;
  std::thread loop_thread_;

  // Event thread state, under event_mutex_.
  std::mutex event_mutex_;
  std::condition_variable event_wake_;
  struct QueuedEvent {
    std::uint64_t browse_id;
    std::string key;  // the instance of a browse event; empty for other events
    ServiceStateChange change;
    std::function<void(ServiceStateChange)> run;
  };
  std::deque<QueuedEvent> events_;
  std::map<std::uint64_t, std::shared_ptr<BrowseHandler>> handlers_;
  std::uint64_t running_browse_ = 0;  // the browse whose handler runs now, 0 = none
  std::uint64_t next_browse_ = 0;
  bool events_stopping_ = false;
  std::atomic<int> handlers_waiting_{0};  // handlers blocked in a resolve not yet answered
  std::atomic<std::uint64_t> activity_{0};  // tasks and events queued so far, for wait_idle()
  std::thread event_thread_;
};

EngineImpl::EngineImpl(EngineOptions options, Engine& facade)
    : interface_address(options.interface_address),
      host_name(options.host_name),
      facade_(facade),
      transport_(std::move(options.transport)),
      clock_(std::move(options.clock)) {
  const auto address = net::parse_ipv4(interface_address);
  if (!address) throw OtherError("not an IPv4 interface address: " + interface_address);
  random_.seed(options.seed != 0 ? options.seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
  if (!clock_) clock_ = std::make_shared<SteadyClock>();
  if (host_name.empty()) host_name = generated_host_name(random_);
  if (!transport_) transport_ = make_udp_transport(interface_address);
  responder_ = std::make_unique<Responder>(*this, parse_name(host_name), *address);
  querier_ = std::make_unique<Querier>(*this, random_(), Link{*address, transport_->prefix_length()}, [this](std::uint64_t id, const std::string& type, const std::string& name,
                                                                 ServiceStateChange change) {
    post_browse_event(id, name_key(parse_name(name)), change, [this, id, type, name](ServiceStateChange merged) {
      std::shared_ptr<BrowseHandler> handler;
      {
        std::lock_guard lock(event_mutex_);
        auto it = handlers_.find(id);
        if (it == handlers_.end()) return;
        handler = it->second;
      }
      (*handler)(facade_, type, name, merged);
    });
  });
}

void EngineImpl::start() {
  event_thread_ = std::thread([this] { run_events(); });
  loop_thread_ = std::thread([this] { run_loop(); });
  transport_->start([this](Datagram d) { on_datagram(std::move(d)); });
}

TimerId EngineImpl::at(TimePoint when, std::function<void()> task) {
  const TimerId id = ++next_timer_;
  timer_index_[id] = timers_.emplace(when, std::make_pair(id, std::move(task)));
  return id;
}

void EngineImpl::cancel_timer(TimerId id) {
  auto it = timer_index_.find(id);
  if (it == timer_index_.end()) return;
  timers_.erase(it->second);
  timer_index_.erase(it);
}

Duration EngineImpl::random_between(Duration low, Duration high) {
  std::uniform_int_distribution<Duration::rep> pick(low.count(), high.count());
  return Duration(pick(random_));
}

void EngineImpl::send(const std::vector<std::uint8_t>& bytes, const std::optional<net::Endpoint>& to) {
  try {
    if (to)
      transport_->send_unicast(bytes, *to);
    else
      transport_->send_multicast(bytes);
  } catch (const std::exception& e) {
    // A lost packet is what multicast DNS expects now and then; the next query or
    // announcement makes up for it.
    engine_log().debug("mDNS send failed: %s", e.what());
  }
}

void EngineImpl::post(std::function<void()> task, bool internal) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && !internal) throw OtherError("mDNS engine closed");
    if (stopping_) throw OtherError("mDNS engine closed");
    tasks_.push_back(std::move(task));
    ++activity_;
  }
  wake_.notify_one();
}

void EngineImpl::on_datagram(Datagram datagram) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queued_packets_ >= MAX_QUEUED_PACKETS || !within_share(datagram.source.host)) return;
    ++queued_packets_;
    tasks_.push_back([this, d = std::move(datagram)] {
      {
        std::lock_guard inner(mutex_);
        --queued_packets_;
      }
      handle(d);
    });
  }
  wake_.notify_one();
}

bool EngineImpl::within_share(const std::string& source) {
  if (source == interface_address) return true;  // our own packets, looped back
  const TimePoint now = clock_->now();
  // Sources are neighbours on the link; past MAX_SHARES the one heard from longest ago is
  // forgotten (wiping the table would hand every source a fresh burst).
  if (shares_.size() >= MAX_SHARES && !shares_.count(source)) {
    auto oldest = std::min_element(shares_.begin(), shares_.end(),
                                   [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
    shares_.erase(oldest);
  }
  auto [share, fresh] = shares_.try_emplace(source, Share{PACKET_BURST_PER_SOURCE, now});
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - share->second.updated).count();
    share->second.tokens =
        std::min(PACKET_BURST_PER_SOURCE, share->second.tokens + std::max(0.0, elapsed) * PACKETS_PER_SOURCE_PER_SECOND);
    share->second.updated = now;
  }
  if (share->second.tokens < 1) return false;
  share->second.tokens -= 1;
  return true;
}

void EngineImpl::handle(const Datagram& datagram) {
  Message message;
  try {
    message = decode(datagram.bytes);
  } catch (const FormatError&) {
    return;  // malformed packets are dropped quietly
  }
  // Only standard queries and responses without an error code (RFC 6762 section 18).
  if ((message.flags & 0x7800) != 0 || (message.flags & 0x000F) != 0) return;
  if (message.is_response()) {
    responder_->on_response(message, datagram.source);
    querier_->on_response(message, datagram.source);
  } else {
    responder_->on_query(message, datagram.source);
  }
}

template <typename Result>
Result EngineImpl::call(std::function<Result()> task) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  // Only the task holds the promise: when the task is dropped unrun (the engine closed),
  // the waiter learns it from the broken promise.
  post([promise = std::move(promise), task = std::move(task)] {
    try {
      if constexpr (std::is_void_v<Result>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    throw OtherError("mDNS engine closed");
  }
}

void EngineImpl::run_loop() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (tasks_.empty()) {
        const TimePoint now = clock_->now();
        std::optional<TimePoint> next;
        if (!timers_.empty()) next = timers_.begin()->first;
        if (auto cache_next = querier_->next_deadline(); cache_next && (!next || *cache_next < *next)) next = cache_next;
        if (!next || *next > now) {
          Duration sleep = clock_->max_sleep();
          if (next && *next - now < sleep) sleep = *next - now;
          wake_.wait_for(lock, sleep);
        }
        if (stopping_) return;
      }
      batch.swap(tasks_);
    }
    // The time is read after the batch was taken, so everything posted before it sees every
    // timer due at its posting already run (what wait_idle relies on).
    const TimePoint now = clock_->now();
    // A step that fails has already ended the operation it belonged to (the responder and the
    // querier see to that); here it is only logged, and the other timers and tasks go on.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto task = std::move(timers_.begin()->second.second);
      timer_index_.erase(timers_.begin()->second.first);
      timers_.erase(timers_.begin());
      try {
        task();
      } catch (const std::exception& e) {
        engine_log().debug("mDNS timer failed: %s", e.what());
      }
    }
    try {
      querier_->tick(now);
    } catch (const std::exception& e) {
      engine_log().debug("mDNS timer failed: %s", e.what());
    }
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        engine_log().debug("mDNS task failed: %s", e.what());
      }
    }
  }
}

void EngineImpl::post_event(std::uint64_t browse_id, std::function<void()> event) {
  {
    std::lock_guard lock(event_mutex_);
    if (events_stopping_) return;
    events_.push_back(QueuedEvent{browse_id, {}, ServiceStateChange::Updated,
                                  [event = std::move(event)](ServiceStateChange) { event(); }});
    ++activity_;
  }
  event_wake_.notify_all();
}

void EngineImpl::post_browse_event(std::uint64_t browse_id, const std::string& key, ServiceStateChange change,
                                   std::function<void(ServiceStateChange)> event) {
  using Change = ServiceStateChange;
  {
    std::lock_guard lock(event_mutex_);
    if (events_stopping_) return;
    ++activity_;
    const auto queued = std::find_if(events_.begin(), events_.end(), [&](const QueuedEvent& e) {
      return e.browse_id == browse_id && e.key == key;
    });
    if (queued != events_.end()) {
      // The handler has not seen the waiting event, so it knows the state before it.
      if (queued->change == Change::Added && change == Change::Removed) {
        events_.erase(queued);  // came and went unseen
      } else if (queued->change == Change::Removed && change == Change::Added) {
        queued->change = Change::Updated;  // it was there, and is there again
      } else if (queued->change != Change::Added) {
        queued->change = change;  // an Added followed by updates stays an Added
      }
      return;
    }
    if (events_.size() >= MAX_QUEUED_EVENTS) {
      engine_log().debug("mDNS browse event dropped: too many waiting");
      return;
    }
    events_.push_back(QueuedEvent{browse_id, key, change, std::move(event)});
  }
  event_wake_.notify_all();
}

void EngineImpl::run_events() {
  std::unique_lock lock(event_mutex_);
  for (;;) {
    event_wake_.wait(lock, [&] { return events_stopping_ || !events_.empty(); });
    if (events_stopping_) return;
    const std::uint64_t id = events_.front().browse_id;
    const ServiceStateChange change = events_.front().change;
    auto event = std::move(events_.front().run);
    events_.pop_front();
    if (id != 0 && !handlers_.count(id)) {
      event_wake_.notify_all();  // close() may wait for the queue to run dry
      continue;
    }
    running_browse_ = id;
    lock.unlock();
    try {
      event(change);
    } catch (const std::exception& e) {
      // A failing handler must not end the event thread: later events still run.
      engine_log().debug("mDNS browse handler failed: %s", e.what());
    } catch (...) {
      engine_log().debug("mDNS browse handler failed");
    }
    lock.lock();
    running_browse_ = 0;
    event_wake_.notify_all();
  }
}

void EngineImpl::register_service(ServiceInfo& info, bool allow_rename) {
  auto promise = std::make_shared<std::promise<std::pair<ServiceInfo, std::string>>>();
  auto future = promise->get_future();
  post([this, promise = std::move(promise), info, allow_rename] {
    responder_->add(info, allow_rename, [promise](const ServiceInfo& result, const std::string& error) {
      promise->set_value({result, error});
    });
  });
  std::pair<ServiceInfo, std::string> result;
  try {
    result = future.get();
  } catch (const std::future_error&) {
    throw OtherError("mDNS engine closed");
  }
  if (!result.second.empty()) throw OtherError(result.second);
  info.name = result.first.name;
}

void EngineImpl::register_async(ServiceInfo info, bool allow_rename,
                                std::function<void(const ServiceInfo&, const std::string&)> done) {
  post([this, info = std::move(info), allow_rename, done = std::move(done)] {
    responder_->add(info, allow_rename, [this, done](const ServiceInfo& result, const std::string& error) {
      if (done) post_event(0, [done, result, error] { done(result, error); });
    });
  });
}

void EngineImpl::unregister(const ServiceInfo& info) {
  call<void>([this, name = info.name] { responder_->remove(name, "service unregistered before its name was confirmed"); });
}

std::unique_ptr<Browser> EngineImpl::browse(const std::string& type, BrowseHandler handler) {
  std::uint64_t id;
  {
    std::lock_guard lock(event_mutex_);
    id = ++next_browse_;
    handlers_[id] = std::make_shared<BrowseHandler>(std::move(handler));
  }
  try {
    call<void>([this, id, type] { querier_->add_browse(id, type); });
  } catch (...) {
    std::lock_guard lock(event_mutex_);
    handlers_.erase(id);
    throw;
  }
  return std::unique_ptr<Browser>(new Browser(shared_from_this(), id));
}

void EngineImpl::cancel_browse(std::uint64_t id) {
  {
    std::unique_lock lock(event_mutex_);
    handlers_.erase(id);
    if (!on_event_thread()) event_wake_.wait(lock, [&] { return running_browse_ != id; });
  }
  try {
    post([this, id] { querier_->remove_browse(id); });
  } catch (const OtherError&) {
    // Closed: nothing runs any more.
  }
}

std::optional<ServiceInfo> EngineImpl::resolve(const std::string& type, const std::string& name, std::chrono::milliseconds timeout) {
  // Only the loop's task holds the promise, so a resolve dropped at close reports nothing.
  struct State {
    std::promise<std::optional<ServiceInfo>> promise;
    bool answered = false;
    bool counted = false;
  };
  auto state = std::make_shared<State>();
  auto future = state->promise.get_future();
  const bool from_event_thread = on_event_thread();
  try {
    post([this, state = std::move(state), type, name, timeout, from_event_thread] {
      querier_->resolve(type, name, timeout, [this, state](std::optional<ServiceInfo> info) {
        state->answered = true;
        if (state->counted) --handlers_waiting_;
        state->promise.set_value(std::move(info));
      });
      if (!state->answered && from_event_thread) {
        state->counted = true;
        ++handlers_waiting_;
      }
    });
    return future.get();
  } catch (const OtherError&) {
    return std::nullopt;
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void EngineImpl::resolve_async(const std::string& type, const std::string& name, std::chrono::milliseconds timeout,
                               std::function<void(std::optional<ServiceInfo>)> done) {
  // The answer runs as an event of the browse whose handler asked, so it never runs once that
  // browse is cancelled.
  std::uint64_t browse_id = 0;
  if (on_event_thread()) {
    std::lock_guard lock(event_mutex_);
    browse_id = running_browse_;
  }
  try {
    post([this, type, name, timeout, browse_id, done = std::move(done)]() mutable {
      querier_->resolve(type, name, timeout, [this, browse_id, done = std::move(done)](std::optional<ServiceInfo> info) {
        post_event(browse_id, [done, info = std::move(info)] { done(info); });
      });
    });
  } catch (const OtherError&) {
    // Closed: nothing will answer, as with any resolve cut short by close().
  }
}

void EngineImpl::wait_idle() {
  // Rounds of both threads until a round queues nothing but its own two markers: an event may
  // hand work back to the loop (an asynchronous resolve), and that work another event.
  for (int round = 0; round < 100; ++round) {
    const std::uint64_t before = activity_.load();
    call<void>([] {});
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    post_event(0, [promise = std::move(promise)] { promise->set_value(); });
    // A handler waiting for a resolve that needs more time (engine time) counts as idle: it
    // cannot go on until the clock moves.
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      if (handlers_waiting_ > 0) return;
    if (activity_.load() == before + 2) return;
  }
}

void EngineImpl::close() {
  // Refused before anything changes: this thread cannot wait for itself, and the engine stays
  // whole for a close from another thread (or the destructor's).
  if (on_event_thread()) throw std::logic_error("mDNS engine closed from its own event thread");
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // Pending resolves end now and goodbyes go out while the loop still runs.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    post(
        [this, done] {
          querier_->cancel_resolves();
          responder_->remove_all("mDNS engine closed before the name was confirmed");
          done->set_value();
        },
        true);
    finished.wait();
  } catch (const OtherError&) {
  }
  {
    std::unique_lock lock(event_mutex_);
    handlers_.clear();
    // Registrations ended just now still hear why: their events run before the thread stops.
    event_wake_.wait(lock, [&] { return running_browse_ == 0 && events_.empty(); });
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_thread_.joinable()) loop_thread_.join();
  // Only now, with no timer left to send, do the sockets go.
  transport_->close();
  {
    std::lock_guard lock(event_mutex_);
    events_stopping_ = true;
  }
  event_wake_.notify_all();
  if (event_thread_.joinable()) event_thread_.join();
  // What still waits on the loop (a register in progress) learns it was closed.
  responder_.reset();
  querier_.reset();
  timers_.clear();
  timer_index_.clear();
  tasks_.clear();
  events_.clear();
}

// Engine facade.

Engine::Engine(const std::string& interface_address) : Engine(EngineOptions{interface_address, nullptr, nullptr, 0, ""}) {}

Engine::Engine(EngineOptions options) {
  impl_ = std::make_shared<EngineImpl>(std::move(options), *this);
  impl_->start();
}

Engine::~Engine() {
  try {
    close();
  } catch (...) {
  }
}

const std::string& Engine::interface_address() const { return impl_->interface_address; }
const std::string& Engine::host_name() const { return impl_->host_name; }

void Engine::register_service(ServiceInfo& info, bool allow_name_change) { impl_->register_service(info, allow_name_change); }

void Engine::register_service_async(ServiceInfo info, bool allow_name_change,
                                    std::function<void(const ServiceInfo&, const std::string&)> done) {
  impl_->register_async(std::move(info), allow_name_change, std::move(done));
}

void Engine::unregister_service(const ServiceInfo& info) { impl_->unregister(info); }

std::unique_ptr<Browser> Engine::browse(const std::string& type, BrowseHandler handler) {
  return impl_->browse(type, std::move(handler));
}

std::optional<ServiceInfo> Engine::resolve(const std::string& type, const std::string& name, std::chrono::milliseconds timeout) {
  return impl_->resolve(type, name, timeout);
}

void Engine::resolve_async(const std::string& type, const std::string& name, std::chrono::milliseconds timeout,
                           std::function<void(std::optional<ServiceInfo>)> done) {
  impl_->resolve_async(type, name, timeout, std::move(done));
}

void Engine::wait_idle() { impl_->wait_idle(); }

void Engine::close() { impl_->close(); }

Browser::~Browser() { cancel(); }

void Browser::cancel() {
  if (engine_) {
    engine_->cancel_browse(id_);
    engine_.reset();
  }
}

}  // namespace vantrel::mdns
