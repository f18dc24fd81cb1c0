// Pairing as the app shows it, without widgets: the texts of the pairing dialog at each step, on
// either side, and the pairing this side asks for, run on a thread of its own while the person
// compares the codes on the UI thread.
//
//   // UI thread, on Verify…:
//   run = std::make_unique<PairingRun>(pair_over_network(host, port, tls, store, name), PairingRun::Reports{
//       .on_code = [post](const secure::PairingQuestion& q) { post([=] { dialog->show_view(...); }); },
//       .on_end = [post](PairingView view) { post([=] { dialog->show_view(view); }); }});
//   // the dialog's buttons:  run->answer(true or false);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/consent.h"
#include "core/secure/trust.h"

namespace vantrel::secure {
class TlsContext;
}

namespace vantrel::app {

// Where a pairing dialog stands.
enum class PairingStep {
  connecting,  // this side asked; the connection and the exchange run
  comparing,   // the code is shown; the person answers
  waiting,     // this side said "Same code" and waits for the other
  paired,
  not_paired,  // a No on either side, or no answer in time
  failed,      // the connection or the exchange failed
};

// PairingView is everything the pairing dialog shows at one step.
struct PairingView {
  PairingStep step = PairingStep::connecting;
  std::string title;     // "Verify a device"
  std::string message;   // what is happening, naming the peer (escaped)
  std::string code;      // "123 456" while comparing or waiting; empty otherwise
  std::string question;  // "Do both screens show the same code?" while comparing
  // The two answers are offered (comparing only).
  bool asks = false;
  bool operator==(const PairingView&) const = default;
};

// The dialog's views. `peer` is the peer's name as announced, or its address (network text).
PairingView pairing_connecting(const std::string& peer);
// The code to compare: this side asked (`asked_by_peer` false: "Compare this code with …") or
// the peer did ("{peer} asks to pair with this device …").
PairingView pairing_comparing(const std::string& peer, const std::string& code, bool asked_by_peer);
// After "Same code": the code stays, the answers go.
PairingView pairing_waiting(PairingView comparing);
PairingView pairing_ended(secure::PairingOutcome outcome, const std::string& peer);
PairingView pairing_failed(const std::string& peer, const std::string& error);

// PairingAnswer hands the person's answer from the UI thread to the thread that runs the
// pairing. Only the first answer counts. Thread-safe.
class PairingAnswer {
 public:
  void give(bool same_code);
  // Waits for the answer until `deadline`; true only for "Same code" given before it.
  bool wait(consent::Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<bool> answer_;  // guarded by mutex_
};

// PairingRun runs one pairing this side asked for, on a thread of its own from construction on.
// The destructor stops it (a wait for the person or the network ends at once, nothing is
// remembered unless both sides had said yes) and joins the thread; after stop() no report comes.
class PairingRun {
 public:
  // Reports, on the pairing's thread; either may be empty.
  struct Reports {
    // The code to compare is ready: show it and ask the person.
    std::function<void(const secure::PairingQuestion& question)> on_code;
    // How the pairing ended, once, last.
    std::function<void(const PairingView& view)> on_end;
  };
  // Runs the pairing: asks `decide` on its thread, ends its network waits once `stop` is true.
  // Throws the failure kinds (their text goes into pairing_failed).
  using Pair = std::function<secure::PairingResult(const secure::PairingDecide& decide, const std::atomic<bool>& stop)>;

  // `peer` names the peer in the texts (network text, escaped when shown).
  PairingRun(Pair pair, std::string peer, Reports reports);
  ~PairingRun();
  PairingRun(const PairingRun&) = delete;
  PairingRun& operator=(const PairingRun&) = delete;

  // The person's answer (UI thread): true for "Same code".
  void answer(bool same_code);
  // Ends the pairing without this person's Yes; no report follows. Returns at once.
  void stop();
  // Whether the run has ended (its last report given, or stopped).
  bool ended() const { return ended_.load(); }

 private:
  void run(const Pair& pair, const Reports& reports);

  const std::string peer_;
  PairingAnswer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The real pairing: an encrypted connection to host:port with a full handshake, then the
// initiator's side of the exchange; when both people said yes the peer's device is remembered in
// `store` under `name` (the name it announces).
PairingRun::Pair pair_over_network(std::string host, std::uint16_t port, std::shared_ptr<secure::TlsContext> tls,
                                   std::shared_ptr<secure::DeviceStore> store, std::string name,
                                   secure::PairingLimits limits = {});

}  // namespace vantrel::app
