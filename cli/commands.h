// What the commands of vantrel-cli share, and the commands about paired devices, which live in
// a file of their own.
#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/console.h"
#include "core/batch.h"
#include "core/secure/devices.h"

namespace vantrel::cli {

// One error line on standard error. The message may repeat what was typed or what a peer sent:
// it is written with its control characters escaped.
void print_error(const std::string& message);

// The address of PEER: HOST:PORT as given (its channel probed), or the peer of that display name
// found by browsing (encrypted when it announces so). A peer that announces the id of a device in
// `devices` (which may be null) is pinned to that device. `name`, when given, gets the name the
// peer goes by: its display name, or HOST:PORT as given. Nothing, with the error printed and
// `status` set, when there is no such peer.
std::optional<batch::PeerAddress> resolve_peer(const Invocation& inv, int& status, const secure::DeviceStore* devices,
                                               std::string* name = nullptr);

// vantrel-cli pair PEER, and vantrel-cli devices [--forget | --auto-accept | --ask-first ID].
int run_pair(const Invocation& inv, Console& console);
int run_devices(const Invocation& inv, Console& console);

}  // namespace vantrel::cli
