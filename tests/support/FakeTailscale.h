#pragma once

// A stand-in `tailscale` executable (a /bin/sh script) for tests: each test
// chooses what every sub-command prints and how it exits, and reads back the
// argv of every call.

#include "support/TempHome.h"

#include <string>
#include <vector>

namespace tw::test {

class FakeTailscale {
public:
    struct Response {
        std::string standardOutput;
        std::string standardError;
        int exitCode = 0;
        double sleepSeconds = 0;        // before writing anything
        double sleepAfterOutputSeconds = 0;
        bool ignoreSigterm = false;     // it (and its sleep) survive SIGTERM; only SIGKILL ends it
    };

    // Until told otherwise every call prints "unexpected tailscale call" on
    // stderr and exits 1.
    FakeTailscale();
    FakeTailscale(const FakeTailscale&) = delete;
    FakeTailscale& operator=(const FakeTailscale&) = delete;

    // The answer for a sub-command, matched on the first argument
    // ("status", "netcheck", "ping", "down", "up", ...).
    void on(const std::string& subcommand, const Response& response);
    // The answer for one exact argument list; checked before the sub-commands.
    void onExactArguments(const std::vector<std::string>& arguments, const Response& response);
    // The answer for everything else.
    void otherwise(const Response& response);

    // Absolute path of the executable, and the folder holding it (to put in PATH).
    std::string path() const { return m_dir.file("bin/tailscale"); }
    std::string directory() const { return m_dir.file("bin"); }

    // The arguments (argv[1...]) of every call so far, in order.
    std::vector<std::vector<std::string>> invocations() const;
    void clearInvocations() const;

private:
    struct Rule {
        bool exact = false;
        std::string key; // sub-command, or the arguments joined by a unit separator
        Response response;
    };
    void writeScript();

    TempDir m_dir;
    std::vector<Rule> m_rules;
    Response m_fallback;
};

} // namespace tw::test
