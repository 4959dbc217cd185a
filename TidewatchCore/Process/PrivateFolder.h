#pragma once

// The folder of this user's run-time files (the single-instance lock and
// socket, the record of running tunnels), and the check that keeps it this
// user's alone: what is in it decides which processes get signalled.

#include <string>

namespace tw::PrivateFolder {

// $XDG_RUNTIME_DIR/tidewatch where that folder exists, else
// $XDG_STATE_HOME/tidewatch, else ~/.local/state/tidewatch: never a name in
// a shared folder such as /tmp that another user could take first.
std::string runtimeFolder();

// Makes path a folder only this user may enter (0700, with its missing
// parents made 0700 too), or checks the one there: it must be a folder of
// this user's, not a link; one that others may enter is tightened. Returns
// why it can't be used (English, naming path), else empty.
std::string ensure(const std::string& path);

// Whether path is a folder of this user's (not a link) that nobody else may write.
bool isPrivate(const std::string& path);

} // namespace tw::PrivateFolder
