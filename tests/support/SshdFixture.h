#pragma once

// A real OpenSSH sshd for one test, listening on a free 127.0.0.1 port, with a
// generated host key and user key in its own temporary folder. It runs as the
// current user (as root it permits root's key login), so the client logs in as
// that user with the fixture's key.
//
// ssh expands ~ from the passwd entry, not from HOME, so every path in the
// client block is absolute: the identity, and a known_hosts file already
// holding this server's host key.

#include "support/TempHome.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct SshdOptions {
    // Runs in place of whatever the client asks for (sshd's ForceCommand).
    std::optional<std::string> forceCommand;
    // Lines appended at the end of the generated sshd_config (Match blocks go here too).
    std::vector<std::string> extraConfig;
    // 127.0.0.1 by default; a 10.200.x.y test host inside a NetNamespace also works.
    std::string listenAddress = "127.0.0.1";
    int port = 0;                 // 0 picks a free port
    std::string logLevel = "VERBOSE";
    // Host key types beside ed25519 ("ecdsa", "rsa"): a server that announces
    // a key a known-hosts file holding only its ed25519 key lacks.
    std::vector<std::string> extraHostKeyTypes;
    // Keeps the account's ~/.bashrc out of every session: Debian's bash reads it
    // for commands run by sshd, and a developer's or CI's rc file can take
    // seconds and write to stderr. bash skips it when SHLVL is already set.
    bool skipShellStartupFiles = true;
    bool startNow = true;         // false: call start() yourself
};

class SshdFixture {
public:
    explicit SshdFixture(SshdOptions options = {});
    // Stops the listener and every session; prints the sshd log when the test failed.
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    // Starts sshd and waits until it answers with its banner. Fails the test
    // (with the log) and returns false when it doesn't come up.
    bool start();
    bool isRunning();
    // Kills every session, then the listener (SIGTERM, SIGKILL after 3 s), and reaps it.
    void stop();
    // Kills only the listener: established sessions (and tunnels) live on.
    void stopListener();
    // Starts again on the same port with the same keys.
    bool restart() { return start(); }
    // SIGKILL to every process serving a connection, also those left by
    // stopListener(); returns how many were signalled.
    int killSessions();
    // The processes serving connections right now (children of the listener
    // and of sessions left by stopListener()).
    std::vector<pid_t> sessionPids();

    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    const std::string& address() const { return m_options.listenAddress; }
    const std::string& userName() const { return m_user; }
    const std::string& directory() const { return m_dir.path(); }
    std::string configPath() const { return m_dir.file("sshd_config"); }
    std::string identityFile() const { return m_dir.file("id_ed25519"); }
    std::string userPublicKey() const;   // "ssh-ed25519 AAAA... comment"
    std::string knownHostsFile() const { return m_dir.file("known_hosts"); }
    std::string hostPublicKey() const;   // "ssh-ed25519 AAAA..."
    std::string authorizedKeysFile() const { return m_dir.file("authorized_keys"); }
    // Everything sshd wrote to stderr since the fixture was made.
    std::string log() const;

    // Adds a line ("ssh-ed25519 AAAA...", with options if wanted) to the
    // authorized keys; sshd reads the file at each login, no restart needed.
    void authorizeKey(const std::string& authorizedKeysLine) const;

    // A Host block for ~/.ssh/config pinning HostName, Port, User, IdentityFile,
    // IdentitiesOnly, UserKnownHostsFile and StrictHostKeyChecking; extraLines
    // are added indented inside the block.
    std::string clientConfigBlock(const std::string& alias, const std::vector<std::string>& extraLines = {}) const;
    // Writes a whole client config holding just that block (0600).
    bool writeClientConfig(const std::string& path, const std::string& alias,
                           const std::vector<std::string>& extraLines = {}) const;
    // ssh -F configPath -o BatchMode=yes alias args...: the argv of a client call.
    std::vector<std::string> sshCommand(const std::string& configPath, const std::string& alias,
                                        const std::vector<std::string>& remoteArgs) const;

private:
    bool prepare();
    bool writeServerConfig();
    bool launchOnce(std::string& why);
    void killListener();

    struct ProcessIdentity {
        pid_t pid;
        unsigned long long startTime;
    };

    SshdOptions m_options;
    TempDir m_dir;
    std::string m_user;
    bool m_prepared = false;
    int m_port = 0;
    pid_t m_pid = -1;
    std::vector<ProcessIdentity> m_detachedSessions;
};

} // namespace tw::test
