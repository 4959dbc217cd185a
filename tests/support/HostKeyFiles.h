#pragma once

// The known-hosts files around a login to an SshdFixture: a client block as
// the user has it for a host their own ssh has never confirmed, host-key lines
// for the fixture (its own key or a stranger's), and a record of a file's
// bytes and mode to show that nothing changed it.

#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tw::test {

// The fixture's client block, but with userFiles as the user's known-hosts
// files (the block's UserKnownHostsFile value, written as given, so %-tokens
// work) and ssh's default host-key policy (ask) instead of accept-new.
std::string userConfigBlock(const SshdFixture& sshd, const std::string& alias, const std::string& userFiles,
                            const std::vector<std::string>& extraLines = {});

// "[address]:port type key": a known-hosts line naming the fixture.
std::string knownHostsLine(const SshdFixture& sshd, const std::string& publicKey);

// "ssh-ed25519 AAAA...": a freshly made host key that is not the fixture's.
std::string strangerPublicKey(const TempDir& dir);

// The base64 part of a public key or known-hosts line (the word after the key type).
std::string keyBlob(const std::string& line);

// A host reached through a jump host (ProxyJump), both loopback sshds that
// announce an ecdsa key beside their ed25519 one, for a user whose
// known-hosts file holds only the ed25519 key of each, so each server offers
// a key the file lacks. The configuration asks for UpdateHostKeys, as ssh's
// own default does for ~/.ssh/known_hosts (a file a test can't name: ssh
// takes "~" from the account, not from HOME).
struct JumpedHost {
    SshdFixture jump{SshdOptions{.extraHostKeyTypes = {"ecdsa"}}};
    SshdFixture target{SshdOptions{.extraHostKeyTypes = {"ecdsa"}}};

    // "target" (through "jump") and "jump" in configPath; the two ed25519
    // lines in userFile, the user's one known-hosts file.
    bool write(const std::string& configPath, const std::string& userFile) const;
};

struct FileState {
    std::optional<std::string> content; // none: no file
    int mode = -1;

    static FileState of(const std::string& path);
    bool operator==(const FileState&) const = default;
    // For assertion messages: the mode in octal and the bytes.
    friend void PrintTo(const FileState& state, std::ostream* out);
};

} // namespace tw::test
