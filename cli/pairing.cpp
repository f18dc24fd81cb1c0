/*
 * Pairs this device with a peer and lists or changes the devices already paired. run_pair loads
 * the node's TLS context and the device store, resolves the peer and lets secure::pair_with run
 * the exchange, which calls back to have the user compare the codes. run_devices works on the same
 * store: with an id it makes one change and stops, without one it prints the list. Both load the
 * store from the identity's default folder and report through the returned exit status.
 */
#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "cli/app.h"
#include "cli/commands.h"
#include "cli/consent.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "core/i18n/i18n.h"
#include "core/secure/identity.h"
#include "core/secure/tls_stream.h"
#include "core/secure/trust.h"
#include "core/text.h"

namespace vantrel::cli {
namespace {

// Fewest characters of an id that pick a device, when no other device's id starts the same.
constexpr std::size_t MIN_ID_PREFIX = 4;

// An id as typed, without its dashes, in capitals.
std::string bare_id(const std::string& typed) {
  std::string out;
  for (const char c : typed) {
    // "ab-cd" becomes "ABCD"; both the typed id and the stored one pass through here, so they
    // compare alike.
    if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The paired device whose shown id is `typed`, or starts with it when no other one does.
std::optional<secure::Device> device_of(const secure::DeviceStore& devices, const std::string& typed) {
  const std::string wanted = bare_id(typed);
  // Counted after the dashes are gone, so "ab-c" is too short with its three characters.
  if (wanted.size() < MIN_ID_PREFIX) return std::nullopt;
  std::vector<secure::Device> found;
  for (const secure::Device& device : devices.all()) {
    if (bare_id(device.id.grouped()).starts_with(wanted)) found.push_back(device);
  }
  // No match and several matches give the same result, so a change never lands on a device picked
  // by chance.
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace

int run_pair(const Invocation& inv, Console& console) {
  // Checked before anything is loaded or any peer is looked up, because pairing cannot end well
  // without a person to compare the codes.
  if (!term::input_is_terminal()) {
    print_error("pair asks whether the codes on both screens match, and needs a terminal to ask on");
    return EXIT_USAGE;
  }
  const std::filesystem::path data = secure::Identity::default_folder();
  const std::shared_ptr<secure::TlsContext> tls = secure::load_node_context(data);
  if (!tls) {
    print_error("this device has no identity to pair with");
    return EXIT_FAILED;
  }
  const std::shared_ptr<secure::DeviceStore> devices = secure::DeviceStore::load_shared(data);
  int status = EXIT_OK;
  std::string name;
  // Passing null for the devices means the peer is not pinned to a device paired earlier.
  const auto peer = resolve_peer(inv, status, nullptr, &name);
  if (!peer) return status;
  // The name may come from the network, so the escaped form is used for what goes straight to the
  // console.
  const std::string shown = text::escape_for_display(name);
  console.err_line(i18n::t("pair_connecting", {{"peer", shown}}));

  TerminalAsker asker(console);
  secure::PairingResult result;
  try {
    result = secure::pair_with(peer->host, peer->port, *tls, *devices, name, [&](const secure::PairingQuestion& asked) {
      // A local question that gives the asker the pairing's deadline to watch. Nobody else holds
      // it, so it cannot be withdrawn, and the answer travels back as the lambda's result instead
      // of through the question.
      const consent::Question question(consent::Question::Pairing{asked.code, asked.peer},
                                       net::Endpoint{peer->host, peer->port}, asked.deadline);
      const std::string text = pairing_text(i18n::t("pair_compare", {{"peer", shown}}), asked.code, asked.peer);
      // NoAnswer counts as a refusal here, whether time ran out, input closed or Ctrl-C was
      // pressed.
      return asker.ask(text, question) == Asker::Answer::Yes;
    });
  } catch (const std::exception& failure) {
    // The unescaped name is right here, since print_error escapes the whole message itself.
    print_error(i18n::t("pair_failed", {{"peer", name}, {"error", failure.what()}}));
    return EXIT_FAILED;
  }
  if (result.outcome != secure::PairingOutcome::paired) {
    console.err_line(i18n::t("pair_not_done"));
    // Ctrl-C also ends up as a pairing not done, so the exit status is what tells it from a
    // refusal.
    return term::interrupted() ? EXIT_INTERRUPTED : EXIT_FAILED;
  }
  console.out_line(i18n::t("pair_done", {{"peer", shown}}));
  return EXIT_OK;
}

int run_devices(const Invocation& inv, Console& console) {
  const std::shared_ptr<secure::DeviceStore> devices =
      secure::DeviceStore::load_shared(secure::Identity::default_folder());
  // If more than one were set, forget would win, then auto_accept_on, then auto_accept_off.
  const std::optional<std::string>& typed = inv.forget ? inv.forget : inv.auto_accept_on ? inv.auto_accept_on : inv.auto_accept_off;
  if (typed) {
    const std::optional<secure::Device> device = device_of(*devices, *typed);
    if (!device) {
      print_error("no paired device, or more than one, has an id starting with '" + *typed +
                  "' (list them with 'vantrel-cli devices')");
      return EXIT_USAGE;
    }
    // Uses the copy that device_of returned, so the text does not depend on the store entry that
    // forget() removes.
    const std::string who = text::escape_for_display(device->name) + " (" + device->id.grouped() + ")";
    if (inv.forget) {
      devices->forget(device->id);
      console.out_line("Forgot " + who + ": its transfers show as not verified until it is paired again.");
    } else {
      // With forget ruled out, the id came from one of the two auto-accept options, so one being
      // absent means the other.
      const bool on = inv.auto_accept_on.has_value();
      devices->set_auto_accept(device->id, on);
      console.out_line(who + (on ? ": its files are accepted without asking, over connections that prove its key."
                                 : ": its files are asked about first."));
    }
    return EXIT_OK;
  }
  const std::vector<secure::Device> all = devices->all();
  if (all.empty()) {
    console.out_line(i18n::t("devices_empty"));
    return EXIT_OK;
  }
  console.out_line(i18n::t("devices_title"));
  // The first ten characters of an ISO 8601 time are its date: 2031-04-05T10:20:30Z is shown as
  // 2031-04-05.
  for (const secure::Device& device : all) {
    // The name came from the network when the device was paired.
    std::string line = "  " + text::escape_for_display(device.name) + "\n    " + device.id.grouped() + "  " +
                       i18n::t("device_paired_on", {{"date", secure::DeviceStore::iso8601(device.paired).substr(0, 10)}});
    if (device.auto_accept) line += "  \u00b7 " + i18n::t("auto_accept");
    // Both lines of a device go out in one call, so no other output can come between them.
    console.out_line(line);
  }
  return EXIT_OK;
}

}  // namespace vantrel::cli
