#include "app/logic/services.h"

#include <exception>

#include "core/log.h"
#include "core/security.h"

namespace vantrel::app {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

// The start-up ends early, without a status, when shutdown began meanwhile.
struct StartupAbandoned {};

}  // namespace

ServiceFactory default_service_factory(ServiceHandlers handlers, std::shared_ptr<const LocalChannel> channel,
                                       std::shared_ptr<const LocalTrust> trust) {
  ServiceFactory factory;
  factory.make_receiver = [handlers, channel, trust] {
    receiver::ReceiverEnvironment environment;
    if (channel) environment.tls = channel->side().tls;
    if (trust) {
      environment.devices = trust->devices();
      environment.only_encrypted = [trust] { return trust->only_accept_encrypted(); };
    }
    return std::make_unique<receiver::FileReceiverServer>(receiver::DEFAULT_DOWNLOAD_DIR, handlers.receiver,
                                                          std::move(environment));
  };
  factory.make_discovery = [handlers, channel](int port) {
    // The receiver above keeps the default connection limits, which let FILES_IN_FLIGHT in.
    return std::make_unique<discovery::DiscoveryManager>(
        port, std::nullopt, "pc", handlers.on_peers_changed,
        discovery::DiscoverySettings{.files_in_flight = receiver::FILES_IN_FLIGHT,
                                     .device_hint = channel ? channel->side().hint : std::string()});
  };
  factory.local_ip = [] { return security::get_local_ip(); };
  return factory;
}

AppServices::AppServices(ServiceFactory factory) : factory_(std::move(factory)) {}

AppServices::~AppServices() {
  stopping_ = true;
  if (startup_.joinable()) startup_.join();
  shutdown();
}

void AppServices::_start_services(std::function<void(Status)> done) {
  if (startup_.joinable()) return;
  startup_ = std::thread([this, done = std::move(done)] {
    Status status = _start_services_sync();
    if (done && !stopping_) done(std::move(status));
  });
}

Status AppServices::_start_services_sync() {
  // Runs one step with the step lock held; gives up when shutdown has begun.
  auto step = [this](auto&& body) {
    std::lock_guard<std::mutex> guard(step_lock_);
    if (stopped_) throw StartupAbandoned{};
    body();
  };
  int port = 0;
  std::string device;
  try {
    step([&] {
      std::shared_ptr<receiver::FileReceiverServer> made = factory_.make_receiver();
      {
        std::lock_guard<std::mutex> guard(fields_lock_);
        receiver_ = made;
      }
      port = made->start();
    });
    step([&] {
      std::shared_ptr<discovery::DiscoveryManager> made = factory_.make_discovery(port);
      {
        // Published before it starts, so that a shutdown from now on can end its start.
        std::lock_guard<std::mutex> guard(fields_lock_);
        if (stopping_) throw StartupAbandoned{};
        discovery_ = made;
      }
      made->start();
      device = made->device_name;
    });
    const std::string address = factory_.local_ip ? factory_.local_ip() : security::get_local_ip();
    Status ready = ready_status(device, address, port);
    logger().info("Ready: %s", ready.sub.c_str());
    return ready;
  } catch (const StartupAbandoned&) {
    return starting_status();
  } catch (const std::exception& e) {
    logger().error("Failed to start services: %s", e.what());
    return failure_status(e.what());
  }
}

void AppServices::shutdown() {
  {
    // A discovery start waiting on the network (a registration no host lets us finish) ends
    // now, so that the step lock below is not held for it.
    std::shared_ptr<discovery::DiscoveryManager> starting;
    {
      std::lock_guard<std::mutex> guard(fields_lock_);
      stopping_ = true;
      starting = discovery_;
    }
    if (starting) starting->stop();
  }
  std::lock_guard<std::mutex> step_guard(step_lock_);
  if (stopped_) return;
  stopped_ = true;
  std::shared_ptr<discovery::DiscoveryManager> discovery;
  std::shared_ptr<receiver::FileReceiverServer> receiver;
  {
    std::lock_guard<std::mutex> guard(fields_lock_);
    discovery = discovery_;
    receiver = receiver_;
  }
  if (discovery) discovery->stop();
  if (receiver) receiver->stop();
}

std::shared_ptr<receiver::FileReceiverServer> AppServices::receiver() const {
  std::lock_guard<std::mutex> guard(fields_lock_);
  return receiver_;
}

std::shared_ptr<discovery::DiscoveryManager> AppServices::discovery() const {
  std::lock_guard<std::mutex> guard(fields_lock_);
  return discovery_;
}

}  // namespace vantrel::app
