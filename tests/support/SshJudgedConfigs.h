#pragma once

// Whole ssh client configurations drawn from a seed, for tests that judge
// what the program does with a file by what this machine's ssh makes of it.

#include "support/SeededPicks.h"

#include <string>
#include <utility>
#include <vector>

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

// Configurations as people keep them, for judging what a save does to them:
// a comment and Includes on top, wildcard and Match blocks with HostName
// from %h, several aliases in a block with or without a HostName, quotes,
// trailing comments, repeated directives and odd block starts, Includes and
// ProxyCommands inside blocks, blank lines that hold blanks or tabs, CR LF
// line ends, and HostName given to some aliases by a Host block of an
// Included file, above the blocks or inside a Host * below them.
class SaveJudgedGenerator : SeededPicks {
public:
    // includeFolder: the folder the top Include reads (the test fills it);
    // the files inside blocks read are includeFolder/../block*.conf.
    SaveJudgedGenerator(unsigned seed, std::string includeFolder)
        : SeededPicks(seed)
        , m_includeFolder(std::move(includeFolder))
    {
    }

    struct Config {
        std::string text;
        // The aliases of each plain-named Host block, one list per block.
        std::vector<std::vector<std::string>> hosts;
        // Files the configuration includes that the test writes: (path, text).
        std::vector<std::pair<std::string, std::string>> files;
    };

    Config next()
    {
        ++m_config;
        Config config;
        std::string& text = config.text;
        const std::string names = m_includeFolder + "/../names" + std::to_string(m_config) + ".conf";
        const int namesAt = pick(4); // 0: on top, 1: inside a Host * at the end, else none
        if (chance(2))
            text += "# personal hosts\n";
        // Old files carry Latin-1, which ssh reads as bytes.
        if (chance(4))
            text += "# caf\xe9 et cr\xe8me\n";
        if (chance(3))
            text += "Include " + m_includeFolder + "/*\n";
        if (namesAt == 0)
            text += "Include " + names + "\n";
        if (chance(3))
            text += pick({"\n", " \n", "\t\n"});
        const int blocks = 2 + pick(5);
        for (int block = 0; block < blocks; ++block) {
            if (chance(3))
                text += "# about the next block\n";
            if (chance(3))
                text += pick({"Host *\n", "Host *\n", "Match all\n", "Match=all\n", "Host *.lan !skip\n",
                              "Match host nothing\n"})
                    + wildcardBody();
            else
                text += managedBlock(config.hosts);
            if (chance(2))
                text += pick({"\n", "\n", " \n", "\t \n", "\n\n", "\n  \n"});
        }
        if (namesAt == 1)
            text += "\nHost *\n    Include " + names + "\n";
        if (chance(5))
            text += pick({"\n", " \n\n", "\t\n"});

        // Some aliases get their HostName from the Included file.
        std::string named;
        for (const std::vector<std::string>& aliases : config.hosts)
            if (chance(3))
                named += "Host " + aliases[static_cast<std::size_t>(pick(static_cast<int>(aliases.size())))]
                    + "\n    HostName 10.9." + std::to_string(m_config % 250) + "." + std::to_string(1 + pick(250)) + "\n";
        config.files.emplace_back(names, named);

        if (chance(6)) {
            std::string crlf;
            for (const char c : text) {
                if (c == '\n')
                    crlf.push_back('\r');
                crlf.push_back(c);
            }
            text = std::move(crlf);
        }
        return config;
    }

private:
    std::string wildcardBody()
    {
        std::string body;
        const int lines = 1 + pick(3);
        for (int i = 0; i < lines; ++i)
            body += pick({"    HostName %h.example.net\n", "    User fallback\n", "    Port 2022\n",
                          "    IdentityFile ~/.ssh/wild\n", "    ProxyJump wildjump\n", "    LocalForward 5000 localhost:5000\n",
                          "    ServerAliveInterval 60\n", "    Compression yes\n", "    ServerAliveCountMax 2\n",
                          "    ConnectTimeout 15\n", "    ControlMaster auto\n", "    ControlPath ~/.ssh/w-%r@%h\n",
                          "    ControlPersist 4h\n", "    ServerAliveInterval 10\n"});
        return body;
    }

    std::string managedBlock(std::vector<std::vector<std::string>>& hosts)
    {
        std::vector<std::string> aliases;
        const int count = 1 + pick(3);
        for (int i = 0; i < count; ++i)
            aliases.push_back("h" + std::to_string(m_config) + "-" + std::to_string(hosts.size()) + std::string(1, "abc"[i]));
        std::string line;
        for (const std::string& alias : aliases)
            line += (line.empty() ? "" : " ") + alias;
        switch (pick(6)) {
        case 0:
            line = "Host=" + line;
            break;
        case 1:
            line = "\rHost " + line;
            break;
        case 2:
            line = "host\t" + line;
            break;
        case 3:
            line = "Host " + line + " # trailing words";
            break;
        default:
            line = "Host " + line;
        }
        hosts.push_back(aliases);

        std::string block = line + "\n";
        const int lines = pick(9);
        for (int i = 0; i < lines; ++i)
            block += "    " + directive() + "\n";
        return block;
    }

    std::string directive()
    {
        const std::string n = std::to_string(1 + pick(250));
        switch (pick(15)) {
        case 0:
            return pick({"HostName ", "HostName=", "HostName = "}) + std::string("10.0.0.") + n;
        case 1:
            return "HostName \"box" + n + ".example\"" + pick({"", " # office"});
        case 2:
            return pick({"User dev", "User=ops", "User \"dev\"", "User dev # main account", "User 'single'"});
        case 3:
            return pick({"Port 2222", "Port \"2200\"", "Port 2201 # ssh", "Port 22", "Port=2300"});
        case 4:
            return pick({"IdentityFile ~/.ssh/id_a", "IdentityFile \"~/.ssh/my key\" # work", "IdentityFile=~/.ssh/id_b"});
        case 5:
            return pick({"ProxyJump jump1", "ProxyJump \"jump2\" # via", "ProxyCommand ssh -W %h:%p gate # via gate",
                         "ProxyCommand none"});
        case 6:
            return pick({"LocalForward 8080 localhost:80", "LocalForward [::1]:8081 [::1]:81 # v6",
                         "LocalForward localhost:8082 10.1.1.1:82", "LocalForward :8083 :83"});
        case 7:
            return pick({"RemoteForward 9000 localhost:3000", "RemoteForward 0.0.0.0:9001 127.0.0.1:22 # open",
                         "RemoteForward 9002 :3002"});
        case 8:
            return pick({"DynamicForward 1080", "DynamicForward \"1081\"", "DynamicForward 127.0.0.1:1082 # socks"});
        case 9:
            // An Include inside the block: what it sets wins over the lines after it only.
            return pick({"# a note", "", "  ", "\t", "Include " + m_includeFolder + "/../block*.conf"});
        case 10:
            return pick({"Compression yes", "SendEnv LANG LC_*", "ForwardAgent no # careful", "SetEnv NOTE=caf\xe9",
                         "# r\xe9seau"});
        case 11:
            return pick({"ServerAliveInterval 10", "ConnectTimeout 3", "ControlMaster auto", "ControlPath ~/.ssh/c-%C",
                         "ConnectTimeout 0", "ServerAliveInterval 1m", "ServerAliveCountMax 2"});
        default:
            // Sharing as users write it: a word of every kind, or a path and
            // a time left to Host * to switch on.
            return pick({"ControlMaster no", "ControlMaster ask", "ControlMaster autoask", "ControlMaster yes",
                         "ControlPath ~/.ssh/s-%r@%h", "ControlPersist 4h"});
        case 12:
            return pick({"User second", "HostName second.example", "Port 2999"});
        case 13:
            return pick({"IdentityFile ~/.ssh/id_second", "ProxyJump jump3"});
        }
    }

    std::string m_includeFolder;
    int m_config = 0;
};

} // namespace tw::test
