#pragma once

// Whole ssh client configurations drawn from a seed, for tests that judge
// what the program does with a file by what this machine's ssh makes of it.

#include "support/SeededPicks.h"

#include <string>

namespace tw::test {

// Whole files around what tells the resolver and ssh apart: the final pass
// asked for in either sense, quotes in Match words, the keep-alive, time-out
// and sharing values in every form ssh takes, ProxyJump and ProxyCommand in
// either order (a jump as ssh:// and through the destination itself among
// them), Host and Match patterns of every shape, unknown keywords with
// IgnoreUnknown in and out of force, bad %-tokens in what ssh expands, and
// address literals ssh rewrites.
class SshJudgedGenerator : SeededPicks {
public:
    explicit SshJudgedGenerator(unsigned seed)
        : SeededPicks(seed)
    {
    }

    std::string next()
    {
        std::string text;
        if (chance(3))
            text += pick({"IgnoreUnknown usekeychain\n", "IgnoreUnknown foo*,usekeychain\n", "IgnoreUnknown *,!bar\n"});
        if (chance(2))
            text += directive();
        const int blocks = 2 + pick(6);
        for (int block = 0; block < blocks; ++block) {
            switch (pick(6)) {
            case 0:
                text += pick({"Host *\n", "Host h?\n", "Host !h1 *\n", "Host *.example\n", "Host 127.0.0.1 ::1\n",
                              "Host box.example\n", "Host h1.example h2.example\n", "Host h*\n", "Host *6 box.*\n",
                              "Host H1 !h2\n", "Host web-* *.lan\n", "Host !h3\n"});
                break;
            case 1:
                text += pick({"Match !final\n", "Match final\n", "Match host h\"1\"\n", "Match host \"h2\",h3\n",
                              "Match originalhost=h4\n", "Match !host h'5'\n", "Match host h1 \"#rest\"\n",
                              "Match final host *.example\n", "Match canonical !final\n", "Match host 127.0.0.1\n",
                              "Match final host 127.0.0.1,::1\n", "Match host nomatch exec \"true %h\"\n",
                              "Match user root !final\n", "Match host *.example\n", "Match host H1,h2*\n",
                              "Match originalhost h3,!h4 host *\n", "Match host *.example !originalhost box.example\n",
                              "Match host !h1,h?\n"});
                break;
            default:
                text += "Host " + pick({"h0", "h1", "h2 h3", "h4", "\"h5\"", "h1 h6"}) + "\n";
            }
            const int lines = pick(5);
            for (int i = 0; i < lines; ++i)
                text += "    " + directive();
        }
        return text;
    }

private:
    std::string directive()
    {
        // About one line in forty is one that ssh may refuse.
        if (chance(40))
            return pick({"UseKeychain yes\n", "FooBar 1\n", "Bar baz\n", "HostName %r.example\n", "ControlPath /tmp/%X\n",
                         "IdentityAgent /tmp/%f\n", "LocalForward 1234 /tmp/%T\n", "RemoteCommand echo %H\n",
                         "ServerAliveInterval 5x\n", "ControlMaster maybe\n", "ControlPersist Yes\n",
                         "ServerAliveCountMax -1\n", "\xEF\xBB\xBFPort 2\n", "ProxyJump j1/x\n"});
        switch (pick(10)) {
        case 0:
            return pick({"HostName %h.Example\n", "HostName 127.000.000.001\n", "HostName 0:0:0:0:0:0:0:1\n",
                         "HostName FE80::0001\n", "HostName 010.000.1.1\n", "HostName Box.Example\n", "HostName h1\n"});
        case 1:
            return pick({"ServerAliveInterval 15\n", "ServerAliveInterval 1m30s\n", "ServerAliveInterval none\n",
                         "ServerAliveInterval=2M\n", "ServerAliveInterval 0\n"});
        case 2:
            return pick({"ServerAliveCountMax 5\n", "ServerAliveCountMax 0\n", "ServerAliveCountMax +7\n",
                         "ServerAliveCountMax 010\n"});
        case 3:
            return pick({"ConnectTimeout 10\n", "ConnectTimeout none\n", "ConnectTimeout 1h\n", "ConnectTimeout 0\n"});
        case 4:
            return pick({"ControlMaster auto\n", "ControlMaster AutoAsk\n", "ControlMaster true\n", "ControlMaster no\n",
                         "ControlMaster FALSE\n", "ControlMaster ask\n"});
        case 5:
            return pick({"ControlPath ~/.ssh/cm-%r@%h:%p\n", "ControlPath /tmp/c-%n\n", "ControlPath none\n",
                         "ControlPath NONE\n", "ControlPath \"/tmp/a b\"\n", "ControlPath /tmp/100%%\n"});
        case 6:
            return pick({"ControlPersist yes\n", "ControlPersist 10m\n", "ControlPersist no\n", "ControlPersist 0\n",
                         "ControlPersist true\n", "ControlPersist 90\n"});
        case 7:
            return pick({"ProxyJump none\n", "ProxyJump j1\n", "ProxyCommand nc %h %p\n", "ProxyCommand none\n",
                         "ProxyJump u@j2:2200\n", "ProxyJump none # direct\n", "ProxyJump ssh://u@j3:22\n",
                         "ProxyJump h1\n", "ProxyJump j1,ssh://h2\n", "ProxyJump 10.0.0.1\n"});
        case 8:
            return pick({"UseKeychain yes\n", "FooBaz on\n", "IgnoreUnknown foo*\n", "IgnoreUnknown usekeychain\n",
                         "User dev\n", "Port 2222\n", "IdentityFile ~/.ssh/id_x\n"});
        default:
            return pick({"IdentityAgent /tmp/agent-%u\n", "UserKnownHostsFile /tmp/kh-%h /tmp/kh2\n",
                         "LocalForward 1234 /tmp/l-%C\n", "ClearAllForwardings yes\n", "ForwardAgent yes\n",
                         "RemoteCommand echo %r\n", "LocalForward 8080 localhost:80\n"});
        }
    }
};

} // namespace tw::test
