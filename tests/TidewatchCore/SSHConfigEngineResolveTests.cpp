// A save must not change what OpenSSH resolves for any host the user did not
// edit. Configurations from a seeded generator (quotes, trailing comments,
// repeated directives, several aliases, wildcard and Match blocks, odd block
// starts, Include lines) are read, saved, and judged by "ssh -G" before and
// after, inside a network namespace of their own so nothing can resolve or
// connect.

#include "TidewatchCore/SSHConfigEngine.h"

#include "TidewatchCore/TextUtil.h"
#include "support/NetNamespace.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

using Options = std::multimap<std::string, std::string>;

struct Resolved {
    bool ok = false;
    std::string failure;
    Options options;
};

Resolved sshResolve(const std::string& configPath, const std::string& alias)
{
    const test::CommandResult result = test::runCommand({"/usr/bin/ssh", "-G", "-F", configPath, "--", alias});
    Resolved resolved;
    resolved.ok = result.succeeded();
    if (!resolved.ok)
        resolved.failure = result.describe();
    for (const std::string& line : text::lines(result.standardOutput)) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            resolved.options.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return resolved;
}

std::vector<std::string> valuesOf(const Options& options, const std::string& key)
{
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

// What the comparison looks at. The writer spells out a forward's listen
// address (127.0.0.1 for none or localhost), which ssh -G prints as given;
// the order of forwards does not change which ports are forwarded.
std::map<std::string, std::vector<std::string>> comparedKeys(const Options& options)
{
    std::map<std::string, std::vector<std::string>> keys;
    for (const char* key : {"hostname", "user", "port", "identityfile", "proxyjump", "proxycommand"})
        keys[key] = valuesOf(options, key);
    for (const char* key : {"localforward", "remoteforward", "dynamicforward"}) {
        std::vector<std::string> forwards;
        for (std::string value : valuesOf(options, key)) {
            if (!value.empty() && value.front() != '[')
                value = "[127.0.0.1]:" + value;
            if (value.rfind("[localhost]:", 0) == 0)
                value = "[127.0.0.1]:" + value.substr(12);
            forwards.push_back(value);
        }
        std::sort(forwards.begin(), forwards.end());
        keys[key] = forwards;
    }
    return keys;
}

class ConfigGenerator {
public:
    ConfigGenerator(unsigned seed, std::string includeFolder)
        : m_random(seed)
        , m_includeFolder(std::move(includeFolder))
    {
    }

    // A configuration and the aliases of its plain-named Host blocks, one list per block.
    std::string next(std::vector<std::vector<std::string>>& hosts)
    {
        ++m_config;
        std::string text;
        if (chance(2))
            text += "# personal hosts\n";
        if (chance(3))
            text += "Include " + m_includeFolder + "/*\n";
        if (chance(3))
            text += "\n";
        const int blocks = 2 + pick(5);
        for (int block = 0; block < blocks; ++block) {
            if (chance(3))
                text += "# about the next block\n";
            if (chance(4))
                text += pick({"Host *\n", "Match all\n", "Match=all\n", "Host *.lan !skip\n", "Match host nothing\n"})
                    + wildcardBody();
            else
                text += managedBlock(hosts);
            if (chance(2))
                text += "\n";
        }
        return text;
    }

private:
    bool chance(int oneIn) { return pick(oneIn) == 0; }
    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    std::string pick(std::initializer_list<const char*> choices)
    {
        return *(choices.begin() + pick(static_cast<int>(choices.size())));
    }

    std::string wildcardBody()
    {
        std::string body;
        const int lines = 1 + pick(3);
        for (int i = 0; i < lines; ++i)
            body += pick({"    HostName %h.example.net\n", "    User fallback\n", "    Port 2022\n",
                          "    IdentityFile ~/.ssh/wild\n", "    ProxyJump wildjump\n", "    LocalForward 5000 localhost:5000\n",
                          "    ServerAliveInterval 60\n", "    Compression yes\n"});
        return body;
    }

    std::string managedBlock(std::vector<std::vector<std::string>>& hosts)
    {
        std::vector<std::string> aliases;
        const int count = 1 + pick(3);
        for (int i = 0; i < count; ++i)
            aliases.push_back("h" + std::to_string(m_config) + "-" + std::to_string(hosts.size()) + std::string(1, "abc"[i]));
        std::string line = text::join(aliases, " ");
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
        switch (pick(14)) {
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
            return pick({"ProxyJump jump1", "ProxyJump \"jump2\" # via", "ProxyCommand ssh -W %h:%p gate # via gate"});
        case 6:
            return pick({"LocalForward 8080 localhost:80", "LocalForward [::1]:8081 [::1]:81 # v6",
                         "LocalForward localhost:8082 10.1.1.1:82"});
        case 7:
            return pick({"RemoteForward 9000 localhost:3000", "RemoteForward 0.0.0.0:9001 127.0.0.1:22 # open"});
        case 8:
            return pick({"DynamicForward 1080", "DynamicForward \"1081\"", "DynamicForward 127.0.0.1:1082 # socks"});
        case 9:
            return pick({"# a note", "", "  "});
        case 10:
            return pick({"Compression yes", "SendEnv LANG LC_*", "ForwardAgent no # careful"});
        case 11:
            return pick({"ServerAliveInterval 10", "ConnectTimeout 3", "ControlMaster auto", "ControlPath ~/.ssh/c-%C"});
        case 12:
            return pick({"User second", "HostName second.example", "Port 2999"});
        default:
            return pick({"IdentityFile ~/.ssh/id_second", "ProxyJump jump3"});
        }
    }

    std::mt19937 m_random;
    std::string m_includeFolder;
    int m_config = 0;
};

} // namespace

TEST(SSHConfigResolveTest, UneditedHostsResolveTheSameAfterASave)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        // The included file sets only what the compared keys ignore.
        ASSERT_TRUE(home.write("inc.d/extra", "Host *\n    ServerAliveCountMax 5\n"));
        ConfigGenerator generator(20261215, home.file("inc.d"));

        struct Job {
            std::string before, after, alias;
            Resolved resolvedBefore, resolvedAfter;
        };
        std::vector<Job> jobs;
        std::vector<std::string> inputs;
        const int configs = 90;
        int edited = 0;
        for (int i = 0; i < configs; ++i) {
            std::vector<std::vector<std::string>> hosts;
            const std::string text = generator.next(hosts);
            const std::string folder = home.file("c" + std::to_string(i));
            ASSERT_TRUE(test::writeFile(folder + "/in", text));
            inputs.push_back(text);

            SSHConfigDocument document = engine::parse(text);
            // Every other configuration gets one host edited; its aliases are not compared.
            std::string editedAlias;
            if (i % 2 == 0) {
                for (SSHConfigEntry& entry : document.entries) {
                    if (SSHHostConfig* host = entry.hostConfig()) {
                        host->user = "edited";
                        host->port = 2345;
                        editedAlias = host->aliases.front();
                        ++edited;
                        break;
                    }
                }
            }
            engine::saveDocument(document, folder + "/out");
            for (const auto& aliases : hosts) {
                if (std::find(aliases.begin(), aliases.end(), editedAlias) != aliases.end())
                    continue;
                for (const std::string& alias : aliases)
                    jobs.push_back(Job{folder + "/in", folder + "/out", alias, {}, {}});
            }
        }

        // Each ssh -G run is a process of its own; a few at a time keep the test short.
        std::atomic<std::size_t> nextJob{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&] {
                for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++) {
                    jobs[j].resolvedBefore = sshResolve(jobs[j].before, jobs[j].alias);
                    jobs[j].resolvedAfter = sshResolve(jobs[j].after, jobs[j].alias);
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();

        EXPECT_GT(edited, 0);
        EXPECT_GT(jobs.size(), 200u);
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.alias + " in " + job.before + ":\n" + test::readFile(job.before).value_or("") + "\n--- saved:\n"
                         + test::readFile(job.after).value_or(""));
            ASSERT_TRUE(job.resolvedBefore.ok) << "the generator made a configuration ssh rejects\n"
                                               << job.resolvedBefore.failure;
            ASSERT_TRUE(job.resolvedAfter.ok) << job.resolvedAfter.failure;
            const auto before = comparedKeys(job.resolvedBefore.options);
            const auto after = comparedKeys(job.resolvedAfter.options);
            for (const auto& [key, values] : before)
                EXPECT_EQ(after.at(key), values) << key;
        }
    }, test::NetNamespace::Options{280});
}
