#pragma once

// A store filled with a fixed, believable state for pictures of the interface:
// a healthy Windows workstation reached peer-to-peer with its tunnel up, an
// unreachable second host, a small tailnet, events, metrics and a command
// result, showing the given tab.
//
// A demo store leaves the user's machine alone: it lives in a temporary folder
// of its own (HOME-like paths, settings file, data folder), removed with the
// store; its desktop layer opens, copies and notifies nothing; it finds no
// Tailscale or editor tool, and its metrics never count as stale, so the
// remote-control tab's auto-refresh runs without ever starting ssh.

#include "Store/AppStore.h"

#include <memory>
#include <string>

namespace tw {

// Throws std::runtime_error only when no temporary folder can be made.
std::unique_ptr<AppStore> makeDemoConnectedStore(WorkspaceTab tab);

// The temporary folder a demo store lives in; empty for any other store.
std::string demoStoreFolder(const AppStore& store);

} // namespace tw
