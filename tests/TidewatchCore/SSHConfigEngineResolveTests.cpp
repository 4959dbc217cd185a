// A save must not change what OpenSSH resolves for any host the user did not
// edit. Configurations from a seeded generator (quotes, trailing comments,
// repeated directives, several aliases, wildcard and Match blocks, odd block
// starts, Include lines) are read, saved, and judged by "ssh -G" before and
// after, inside a network namespace of their own so nothing can resolve or
// connect.

#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SSHConfigResolver.h"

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

std::string single(const Options& options, const std::string& key)
{
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

std::vector<std::string> valuesOf(const Options& options, const std::string& key)
{
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

// What the comparison looks at; the order of forwards does not change which
// ports are forwarded. Listen addresses are compared as ssh prints them, so a
// forward written back on another address than it was read with shows.
std::map<std::string, std::vector<std::string>> comparedKeys(const Options& options)
{
    std::map<std::string, std::vector<std::string>> keys;
    for (const char* key : {"hostname", "user", "port", "identityfile", "proxyjump", "proxycommand"})
        keys[key] = valuesOf(options, key);
    for (const char* key : {"localforward", "remoteforward", "dynamicforward"}) {
        std::vector<std::string> forwards = valuesOf(options, key);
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
    std::string pick(std::initializer_list<std::string> choices)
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
            // An Include inside the block: what it sets wins over the lines after it only.
            return pick({"# a note", "", "  ", "Include " + m_includeFolder + "/../block*.conf"});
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
        // The file included at the top sets only what the compared keys ignore;
        // the one included inside blocks sets what they compare.
        ASSERT_TRUE(home.write("inc.d/extra", "Host *\n    ServerAliveCountMax 5\n"));
        ASSERT_TRUE(home.write("block-a.conf", "HostName from-include.example\nPort 4567\nLocalForward 7777 localhost:7\n"));
        ConfigGenerator generator(20261215, home.file("inc.d"));

        struct Job {
            std::string before, after, alias;
            Resolved resolvedBefore, resolvedAfter;
            // The edited host: what the program would tell the user ssh takes instead.
            bool edited = false;
            std::vector<SSHConfigResolver::Shadowed> told;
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
                        host->fieldsSetByUser |= SSHHostField::user | SSHHostField::port;
                        editedAlias = host->aliases.front();
                        ++edited;
                        break;
                    }
                }
            }
            engine::saveDocument(document, folder + "/out");
            if (!editedAlias.empty()) {
                const SSHHostConfig* host = nullptr;
                for (const SSHConfigEntry& entry : document.entries)
                    if (entry.hostConfig() && entry.hostConfig()->aliases.front() == editedAlias)
                        host = entry.hostConfig();
                const auto after = SSHConfigResolver::fromFile(folder + "/out");
                jobs.push_back(Job{folder + "/in", folder + "/out", editedAlias, {}, {}, true,
                                   SSHConfigResolver::shadowedFields(*host, after.resolve(editedAlias))});
            }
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
            if (job.edited) {
                // ssh takes the new values, or the user hears which line it takes instead.
                const auto& after = job.resolvedAfter.options;
                auto told = [&](const char* field) {
                    return std::any_of(job.told.begin(), job.told.end(),
                                       [&](const SSHConfigResolver::Shadowed& s) { return s.field == field; });
                };
                EXPECT_TRUE(single(after, "user") == "edited" || told("User")) << single(after, "user");
                EXPECT_TRUE(single(after, "port") == "2345" || told("Port")) << single(after, "port");
                for (const auto& shadowed : job.told)
                    EXPECT_EQ(single(after, text::toLowerASCII(shadowed.field)), shadowed.sshValue) << shadowed.field;
                continue;
            }
            const auto before = comparedKeys(job.resolvedBefore.options);
            const auto after = comparedKeys(job.resolvedAfter.options);
            for (const auto& [key, values] : before)
                EXPECT_EQ(after.at(key), values) << key;
        }
    }, test::NetNamespace::Options{280});
}

namespace {

// Whole configurations for the resolver: lines above every block, wildcard,
// negated and multi-pattern Host lines, every Match criterion it decides,
// Include at the top and inside blocks (globs, a nested file), and %h / %% in
// HostName. Each comes with the destinations to ask about.
class WholeFileGenerator {
public:
    WholeFileGenerator(unsigned seed, std::string folder)
        : m_random(seed)
        , m_folder(std::move(folder))
    {
    }

    struct Config {
        std::string path;
        std::vector<std::string> destinations;
    };

    Config next()
    {
        const std::string dir = m_folder + "/w" + std::to_string(++m_count);
        Config config{dir + "/config", {}};
        std::string text;
        if (chance(2))
            text += directive(true);
        if (chance(3))
            text += "Include " + dir + "/top*.conf\n";
        const int blocks = 2 + pick(6);
        for (int block = 0; block < blocks; ++block) {
            switch (pick(7)) {
            case 0:
                text += pick({"Host *\n", "Host *.lan !skip.lan\n", "Host h?-*\n", "Host !nothing *x*\n"});
                break;
            case 1:
                text += pick({"Match all\n", "Match host *.lan\n", "Match originalhost H*\n", "Match user root\n",
                              "Match !user dev localuser root\n", "Match host=10.*\n", "Match user dev,!nobody\n",
                              "Match final host *.example.net\n", "Match canonical\n", "Match final !host nomatch\n",
                              "Match exec \"false\"\n", "Match host nomatch exec \"true\"\n"});
                break;
            default: {
                std::string line = "Host";
                const int names = 1 + pick(3);
                for (int i = 0; i < names; ++i) {
                    const std::string name = "h" + std::to_string(pick(6)) + (chance(4) ? ".lan" : "");
                    line += " " + name;
                    config.destinations.push_back(name);
                }
                text += line + "\n";
            }
            }
            const int lines = pick(5);
            for (int i = 0; i < lines; ++i)
                text += "    " + directive(false);
            if (chance(5))
                text += "    Include " + dir + "/in" + std::to_string(pick(2)) + ".conf\n";
        }
        EXPECT_TRUE(test::writeFile(config.path, text));
        EXPECT_TRUE(test::writeFile(dir + "/top1.conf", "Host h1 h2\n    " + directive(false) + "Include " + dir + "/in1.conf\n"));
        EXPECT_TRUE(test::writeFile(dir + "/top0.conf", directive(false)));
        EXPECT_TRUE(test::writeFile(dir + "/in0.conf", directive(false) + directive(false)));
        EXPECT_TRUE(test::writeFile(dir + "/in1.conf", "Match host *.lan\n    " + directive(false) + "Host h3\n    " + directive(false)));
        for (const char* extra : {"H0", "skip.lan", "other.lan", "Mixed", "h5"})
            config.destinations.emplace_back(extra);
        std::sort(config.destinations.begin(), config.destinations.end());
        config.destinations.erase(std::unique(config.destinations.begin(), config.destinations.end()),
                                  config.destinations.end());
        return config;
    }

private:
    bool chance(int oneIn) { return pick(oneIn) == 0; }
    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    std::string pick(std::initializer_list<const char*> choices)
    {
        return *(choices.begin() + pick(static_cast<int>(choices.size())));
    }

    std::string directive(bool global)
    {
        const std::string n = std::to_string(1 + pick(250));
        switch (pick(global ? 4 : 8)) {
        case 0:
            return pick({"HostName 10.0.0.", "HostName=box", "HostName %h.example.net", "HostName Mixed.%h.Example",
                         "HostName 100%%.%h"}) + (chance(2) ? n : std::string()) + "\n";
        case 1:
            return pick({"User dev\n", "User=ops\n", "User \"root\"\n", "User fallback # note\n"});
        case 2:
            // Now and then a value ssh refuses, which refuses the whole file.
            return pick({"Port 2222\n", "Port \"2200\"\n", "Port=2300\n", "Port 22\n", "Port 2400\n", "Port 2500\n",
                         "Port 2600\n", "Port 2700\n", "Port 2800\n", "Port notanumber\n"});
        case 3:
            return pick({"IdentityFile ~/.ssh/id_a\n", "IdentityFile \"~/.ssh/my key\"\n", "IdentityFile /keys/k\n"});
        case 4:
            return pick({"ProxyJump jump1\n", "ProxyJump \"j2\" # via\n", "ProxyJump none\n", "ProxyJump u@j3:2200,j4\n"});
        case 5:
            return pick({"ProxyCommand ssh -W %h:%p gate\n", "ProxyCommand=nc %h %p # comment kept\n", "ProxyCommand none\n"});
        case 6:
            return pick({"Compression yes\n", "ServerAliveInterval 9\n", "CanonicalizeHostname no\n"});
        default:
            return pick({"User second\n", "HostName second.example\n", "Port 2999\n", "IdentityFile ~/.ssh/id_b\n"});
        }
    }

    std::mt19937 m_random;
    std::string m_folder;
    int m_count = 0;
};

std::string firstOf(const Options& options, const std::string& key)
{
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

} // namespace

TEST(SSHConfigResolveTest, ResolverAgreesWithSshOnWholeFiles)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        WholeFileGenerator generator(20261216, home.file("whole"));
        struct Job {
            std::string path, destination;
            SSHConfigResolver::Resolution ours;
            Resolved theirs;
        };
        std::vector<Job> jobs;
        for (int i = 0; i < 80; ++i) {
            const auto config = generator.next();
            const SSHConfigResolver resolver = SSHConfigResolver::fromFile(config.path);
            for (const std::string& destination : config.destinations)
                jobs.push_back(Job{config.path, destination, resolver.resolve(destination), {}});
        }
        std::atomic<std::size_t> nextJob{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++)
                    jobs[j].theirs = sshResolve(jobs[j].path, jobs[j].destination);
            });
        for (std::thread& worker : workers)
            worker.join();

        int compared = 0, uncertain = 0, refused = 0;
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.destination + " in " + job.path + ":\n" + test::readFile(job.path).value_or(""));
            ASSERT_EQ(job.ours.refusal.empty(), job.theirs.ok) << job.ours.refusal << "\n" << job.theirs.failure;
            if (!job.theirs.ok) {
                ++refused;
                continue;
            }
            const Options& options = job.theirs.options;
            auto check = [&](const SSHConfigResolver::Value& value, const std::string& key, const std::string& expected) {
                if (value.uncertain) {
                    ++uncertain;
                    return;
                }
                ++compared;
                EXPECT_EQ(firstOf(options, key), expected) << key;
            };
            const auto& r = job.ours;
            check(r.hostName, "hostname", r.hostName.text);
            check(r.user, "user", r.user.text);
            check(r.port, "port", r.port.text);
            check(r.identityFile, "identityfile", r.identityFile.isSet ? r.identityFile.text : "~/.ssh/id_rsa");
            check(r.proxyJump, "proxyjump", r.proxyJump.text);
            check(r.proxyCommand, "proxycommand", r.proxyCommand.text);
        }
        EXPECT_GT(compared, 1000);
        EXPECT_GT(uncertain, 0); // the exec blocks were met and left undecided
        EXPECT_GT(refused, 0);
    }, test::NetNamespace::Options{280});
}
