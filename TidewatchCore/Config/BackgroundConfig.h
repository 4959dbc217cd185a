#pragma once

// The configuration file the program's background ssh runs read (-F): a few
// global lines of the program's own, then the user's file through an Include.
// ssh starts the hop of a ProxyJump as "ssh [-l user] [-p port] -F <that
// path> -W [%h]:%p <jump host>" and hands it none of the run's -o options, so
// what must hold for every hop stands at the top of this file, where ssh
// obtains it first for the destination and for each hop alike. Everything
// else is the user's file as ssh reads it: its own line numbers in ssh's
// messages, its relative Includes in ~/.ssh.

#include <optional>
#include <string>
#include <string_view>

namespace tw::BackgroundConfig {

// What a run may do with shared connections (ControlMaster): use a master the
// user's own ssh keeps open, or stay clear of them altogether.
enum class Sharing { useExisting, never };

// The file's text. "UpdateHostKeys no": ssh's default for the standard
// known-hosts files rewrites them with every key a server announces.
// "BatchMode yes": a hop would otherwise ask for a host key or a password on
// the terminal the program was started from, or in an SSH_ASKPASS dialog.
// "ControlMaster no": a run (or its hop) under the user's "ControlMaster auto"
// would otherwise become a master itself, and with ControlPersist that
// master leaves as a daemon of its own that outlives the program, and the
// next run, riding on it, goes down with it. With never, "ControlPath none"
// too: the run uses no master at all, not even one the user made. Then
// "Include" and includedPath, quoted.
std::string text(const std::string& includedPath, Sharing sharing = Sharing::useExisting);

// Whether a hop gets path intact: ssh expands %-tokens in the hop's command
// and pastes the -F path into it unquoted, for a shell to run. Letters,
// digits, "@+=:,./_-" and non-ASCII UTF-8 only.
bool reachesHops(std::string_view path);

// Whether an Include line reads exactly the file at path: an absolute path
// without a character ssh's glob would read as a pattern or an escape, nor
// "%" or "$", which newer releases expand there, nor a control character.
bool includesAsIs(std::string_view path);

// The file a background run hands ssh in place of configPath: the program's
// own, beside its known-hosts file (one per configPath), written owner-only
// and atomically, and only when its text differs. configPath itself, as ssh
// always had it, where that file can't stand in for it: configPath is not a
// path an Include reads as is, the data folder's path would not reach a hop
// intact, or the file can't be written. Safe from several threads at once.
std::string fileFor(const std::string& configPath);

// The same file in a private folder of the caller's, including a copy there
// (the tunnel's forward-free copy): folder + "/ssh_config". None where it
// can't stand in for the copy; the caller then hands ssh the copy itself.
std::optional<std::string> writeInto(const std::string& folder, const std::string& copyPath, Sharing sharing);

// ssh's words with every mention of standIn (what fileFor gave) told as
// configPath, the file the user knows.
std::string namingUserFile(std::string text, const std::string& standIn, const std::string& configPath);

} // namespace tw::BackgroundConfig
