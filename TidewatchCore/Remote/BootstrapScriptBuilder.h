#pragma once

// Ready-to-paste texts that prepare a host for Tidewatch: the Windows pairing
// script, the POSIX key-deploy command, the anti-sleep, Wake-on-LAN and proxy
// bypass snippets, and the table of common connection drops. All pure; the
// program never runs these itself.

#include "TidewatchCore/Model/Symbol.h"

#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct DropPreventionScenario {
    std::string id;
    std::string title;
    std::string trigger;    // what happens
    std::string prevention; // what protects against it
    Symbol symbol;
};

namespace BootstrapScriptBuilder {

// The domain under which the tailnet's machines get their MagicDNS names.
inline constexpr std::string_view magicDNSSuffix = "ts.net";

// Administrator PowerShell script that installs and enables the OpenSSH server
// and authorises the key for windowsUser (the current profile when empty). Key
// and user name are escaped for PowerShell double-quoted strings.
std::string windowsAdminPairingScript(std::string_view macPublicKey, std::string_view windowsUser);

// One shell line that appends the key to ~/.ssh/authorized_keys on the host
// the alias names, so ssh's own configuration brings its user, port, key and
// jump host. An alias ssh could take for an option, or an empty one, gives a
// shell comment instead of a command.
std::string posixKeyDeployCommand(std::string_view macPublicKey, std::string_view alias);

const std::string& windowsAntiSleepScript();
const std::string& windowsEnableWoLScript();
const std::string& clashTunBypassSnippet();

// The five scenarios, always in the same order.
const std::vector<DropPreventionScenario>& dropScenarios();

} // namespace BootstrapScriptBuilder
} // namespace tw
