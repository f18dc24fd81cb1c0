// The app's network services and their life: start-up on a background thread, the binding of
// service events to the app's handlers, and shutdown in its fixed order.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logic/channel.h"
#include "app/logic/status.h"
#include "app/logic/trust.h"
#include "core/discovery.h"
#include "core/receiver.h"

namespace vantrel::app {

// ServiceHandlers are the app's handlers for the services' events, bound when the services are
// made. They run on the services' own threads; any may be empty.
struct ServiceHandlers {
  receiver::ReceiverHandlers receiver;
  std::function<void(std::vector<discovery::DiscoveredPeer>)> on_peers_changed;
};

// ServiceFactory makes the two services. The defaults (see default_service_factory) make the
// real receiver on the default download folder and the real discovery manager announcing
// platform "pc" under the machine's host name, both on this install's channel; tests make them
// on other folders or fake networks.
struct ServiceFactory {
  std::function<std::unique_ptr<receiver::FileReceiverServer>()> make_receiver;
  std::function<std::unique_ptr<discovery::DiscoveryManager>(int port)> make_discovery;
  std::function<std::string()> local_ip;  // the LAN address shown in the ready status
};

// The real services with `handlers` bound to their events. The receiver serves encrypted
// connections with the TLS side of `channel` and discovery announces its hint; each waits for
// the channel's load on the start-up thread. With an empty side (or no channel) both are plain.
// The receiver knows the devices of `trust` (when given) and asks its "Only accept encrypted
// transfers" setting, as it stands at that moment, at each plain offer.
ServiceFactory default_service_factory(ServiceHandlers handlers, std::shared_ptr<const LocalChannel> channel,
                                       std::shared_ptr<const LocalTrust> trust = nullptr);

// AppServices owns the receiver and the discovery manager. The start-up thread writes them once;
// the UI thread reads them (open-folder action, shutdown) and must treat either as possibly
// absent. The destructor ends the start-up thread and stops whatever is still running.
class AppServices {
 public:
  explicit AppServices(ServiceFactory factory);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // Runs the start-up on a background thread and returns at once; `done` receives the ready or
  // failure status on that thread (the window posts it to the UI thread). Once only.
  void _start_services(std::function<void(Status)> done);

  // The start-up itself: makes and starts the receiver, then makes and starts discovery, then
  // returns the ready status. A failure is logged ("Failed to start services: %s") and returns the
  // failure status; what was started stays started, for shutdown to stop.
  Status _start_services_sync();

  // Stops discovery, then the receiver (which waits up to 5 s for its accept thread), each only
  // when it is set. A start-up still running stops before its next step. Idempotent.
  void shutdown();

  std::shared_ptr<receiver::FileReceiverServer> receiver() const;
  std::shared_ptr<discovery::DiscoveryManager> discovery() const;

 private:
  ServiceFactory factory_;
  mutable std::mutex fields_lock_;  // guards receiver_ and discovery_
  std::shared_ptr<receiver::FileReceiverServer> receiver_;
  std::shared_ptr<discovery::DiscoveryManager> discovery_;
  // Held for each start-up step and by shutdown, so a step never races a stop.
  std::mutex step_lock_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // under step_lock_
  std::thread startup_;
};

}  // namespace vantrel::app
