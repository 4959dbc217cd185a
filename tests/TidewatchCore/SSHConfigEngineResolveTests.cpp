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
#include "support/SeededPicks.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <thread>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

using Options = std::multimap<std::string, std::string>;

using Resolved = test::SshEffectiveConfig;

// Runs ssh -G through the support helper for one alias against one configuration file; callers
// read ok, failure and the printed options from the result.
Resolved sshResolve(const std::string& configPath, const std::string& alias)
{
    return test::sshEffectiveConfig(configPath, alias);
}

// Returns the value of an entry with that key, or an empty string when ssh printed no such key, so
// a missing key never equals an expected value.
std::string single(const Options& options, const std::string& key)
{
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

// Turns seeded picks into configuration text; each next call numbers a new configuration in
// m_config, and that number goes into every managed alias, so aliases differ between
// configurations.
class ConfigGenerator : test::SeededPicks {
public:
    ConfigGenerator(unsigned seed, std::string includeFolder)
        : SeededPicks(seed)
        , m_includeFolder(std::move(includeFolder))
    {
    }

    // A configuration and the aliases of its plain-named Host blocks, one list per block.
    std::string next(std::vector<std::vector<std::string>>& hosts)
    {
        // Counted before any text is built, so the first configuration is 1 and its aliases start
        // with "h1-".
        ++m_config;
        std::string text;
        if (chance(2))
            text += "# personal hosts\n";
        // Old files carry Latin-1, which ssh reads as bytes.
        if (chance(4))
            text += "# caf\xe9 et cr\xe8me\n";
        // Every configuration shares the one include folder, so the Host * file written there
        // applies to any configuration that draws this line.
        if (chance(3))
            text += "Include " + m_includeFolder + "/*\n";
        if (chance(3))
            text += "\n";
        // At least two blocks; each is either a pattern or Match block with a short body, or a
        // managed block whose aliases are appended to hosts.
        const int blocks = 2 + pick(5);
        for (int block = 0; block < blocks; ++block) {
            if (chance(3))
                text += "# about the next block\n";
            // Pattern and Match blocks add nothing to hosts, so no job resolves them directly;
            // they only change what the plain-named hosts resolve to.
            if (chance(3))
                text += pick({"Host *\n", "Host *\n", "Match all\n", "Match=all\n", "Host *.lan !skip\n",
                              "Match host nothing\n"})
                    + wildcardBody();
            else
                text += managedBlock(hosts);
            if (chance(2))
                text += "\n";
        }
        return text;
    }

private:

    // Draws from settings that managed blocks also use, so a wildcard block placed before a host
    // can supply a value ahead of the host's own line.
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
        // Each alias is "h", the configuration number, "-", this block's index among managed
        // blocks, and a letter; the third managed block of configuration 3 with two names gives
        // "h3-2a h3-2b".
        std::vector<std::string> aliases;
        const int count = 1 + pick(3);
        for (int i = 0; i < count; ++i)
            aliases.push_back("h" + std::to_string(m_config) + "-" + std::to_string(hosts.size()) + std::string(1, "abc"[i]));
        std::string line = text::join(aliases, " ");
        // Writes the Host line in one of several spellings: with an equals sign, after a carriage
        // return, in lower case with a tab, with a trailing comment, or plain for any other pick.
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
        // Appended after the names are built, so the hosts.size() used above is this block's own
        // index.
        hosts.push_back(aliases);

        std::string block = line + "\n";
        // May be zero, which leaves a block with its Host line only.
        const int lines = pick(9);
        for (int i = 0; i < lines; ++i)
            block += "    " + directive() + "\n";
        return block;
    }

    std::string directive()
    {
        // n feeds the numbered values, such as the last octet of HostName 10.0.0.n, and starts at
        // 1.
        const std::string n = std::to_string(1 + pick(250));
        // The labels 12 and 13 come after default yet still take their own values; default takes
        // only values that no label names.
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
            return pick({"ProxyJump jump1", "ProxyJump \"jump2\" # via", "ProxyCommand ssh -W %h:%p gate # via gate"});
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
            return pick({"# a note", "", "  ", "Include " + m_includeFolder + "/../block*.conf"});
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

    // Absolute path of the shared include folder, used as given in every Include line.
    std::string m_includeFolder;
    int m_config = 0;
};

} // namespace

// Whether a Host or Match line (as the resolver names it) names alias.
bool blockNames(const std::string& blockLine, const std::string& alias)
{
    // Matching is exact over whole words, so a line such as "Host *.lan" or "Match all" names no
    // alias, and a value from such a block counts as coming from elsewhere.
    std::vector<std::string> words;
    engine::splitConfigWords(blockLine, words);
    return std::find(words.begin(), words.end(), alias) != words.end();
}

// Every block but the edited one comes back as it was read: raw blocks line
// for line, managed ones byte for byte with their leading comment.
void expectUntouchedBlocksIdentical(const std::string& before, const std::string& after, const std::string& editedAlias)
{
    // Both texts go through the same parser so entries pair up by position; a save that adds or
    // drops a block fails the size assertion below.
    const SSHConfigDocument read = engine::parse(before);
    const SSHConfigDocument written = engine::parse(after);
    EXPECT_EQ(written.preambleLines, read.preambleLines);
    ASSERT_EQ(written.entries.size(), read.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const SSHHostConfig* was = read.entries[i].hostConfig();
        const SSHHostConfig* is = written.entries[i].hostConfig();
        // Each position must hold a host block in both texts or a raw entry in both; a raw entry
        // is then compared line for line.
        ASSERT_EQ(was == nullptr, is == nullptr) << "entry " << i;
        if (!was) {
            EXPECT_EQ(written.entries[i].raw()->lines, read.entries[i].raw()->lines) << "entry " << i;
            continue;
        }
        // Only the edited block may differ; it is found by its first alias, which is unique within
        // one generated configuration.
        if (was->aliases.front() == editedAlias)
            continue;
        EXPECT_EQ(is->leadingComments, was->leadingComments) << was->aliases.front();
        EXPECT_EQ(is->blockText, was->blockText) << was->aliases.front();
    }
}

// Generates ninety configurations, edits one host in every even one, saves each beside its input,
// and queues one ssh -G job per alias, so all the slow ssh runs happen together once every file
// exists.
TEST(SSHConfigResolveTest, UneditedHostsResolveTheSameAfterASave)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        // The file included at the top sets only what the compared keys ignore;
        // the one included inside blocks sets what they compare.
        ASSERT_TRUE(home.write("inc.d/extra", "Host *\n    ServerAliveCountMax 5\n"));
        // These lines come before any Host line, so when included inside a block they join that
        // block and can change its HostName, Port and forwards.
        ASSERT_TRUE(home.write("block-a.conf", "HostName from-include.example\nPort 4567\nLocalForward 7777 localhost:7\n"));
        // A fixed seed keeps the generated texts the same from run to run, so a failing trace can
        // be reproduced.
        ConfigGenerator generator(20261215, home.file("inc.d"));

        // What the edit of one host sets; the other hosts are left alone.
        struct Edit {
            bool keepAlive = false;  // ServerAliveInterval 45, ConnectTimeout 9, ControlPath ~/.ssh/e-%C
            bool controlMaster = false; // else: the switch flipped to this, ServerAliveCountMax set as read
            // The ServerAliveCountMax the edited host holds when saved, which ssh should print
            // unless a line outside the block supplies it first.
            std::int64_t countMax = 0;
        };
        struct Job {
            std::string before, after, alias;
            Resolved resolvedBefore, resolvedAfter;
            // The edited host: what it was set to, and what the program knows
            // of the lines ssh takes instead.
            std::optional<Edit> edit;
            std::vector<SSHConfigResolver::Shadowed> told;
            // The program's own resolution of the edited alias from the saved file, whose values
            // tell where each setting came from.
            SSHConfigResolver::Resolution resolution;
        };
        std::vector<Job> jobs;
        const int configs = 90;
        int edited = 0;
        for (int i = 0; i < configs; ++i) {
            std::vector<std::vector<std::string>> hosts;
            const std::string text = generator.next(hosts);
            const std::string folder = home.file("c" + std::to_string(i));
            ASSERT_TRUE(test::writeFile(folder + "/in", text));

            SSHConfigDocument document = engine::parse(text);
            // Every other configuration gets one host edited; its aliases are
            // compared with what it was set to instead.
            std::string editedAlias;
            Edit edit;
            // Even indices are edited: 0, 4, 8 take the keep-alive edit and 2, 6, 10 flip
            // ControlMaster; odd configurations are saved unedited.
            if (i % 2 == 0) {
                // Stops at the first host entry; a configuration made only of pattern blocks has
                // none and stays unedited, which is why edited is counted.
                for (SSHConfigEntry& entry : document.entries) {
                    if (SSHHostConfig* host = entry.hostConfig()) {
                        host->user = "edited";
                        host->port = 2345;
                        host->fieldsSetByUser |= SSHHostField::user | SSHHostField::port;
                        edit.keepAlive = i % 4 == 0;
                        if (edit.keepAlive) {
                            host->serverAliveInterval = 45;
                            host->connectTimeout = 9;
                            host->controlPath = "~/.ssh/e-%C";
                        } else {
                            host->controlMaster = !host->controlMaster;
                            // Typed as the value read: still the user's.
                            host->fieldsSetByUser |= SSHHostField::serverAliveCountMax;
                        }
                        // Records the values after the edit, so the checks compare ssh's output
                        // with what was saved rather than with what was read.
                        edit.controlMaster = host->controlMaster;
                        edit.countMax = host->serverAliveCountMax;
                        editedAlias = host->aliases.front();
                        ++edited;
                        break;
                    }
                }
            }
            // The out file is written beside in, which keeps the unedited text for the before run.
            engine::saveDocument(document, folder + "/out");
            {
                SCOPED_TRACE(text);
                // A missing out file reads as empty text and then fails on the entry count.
                expectUntouchedBlocksIdentical(text, test::readFile(folder + "/out").value_or(""), editedAlias);
            }
            if (!editedAlias.empty()) {
                const SSHHostConfig* host = nullptr;
                // Finds the edited host again by its first alias so its saved values can be handed
                // to shadowedFields.
                for (const SSHConfigEntry& entry : document.entries)
                    if (entry.hostConfig() && entry.hostConfig()->aliases.front() == editedAlias)
                        host = entry.hostConfig();
                const auto after = SSHConfigResolver::fromFile(folder + "/out");
                // The resolution is computed twice: once for shadowedFields, which lists fields
                // ssh takes from other lines, and once kept for the elsewhere checks.
                Job job{folder + "/in", folder + "/out", editedAlias, {}, {}, edit,
                        SSHConfigResolver::shadowedFields(*host, after.resolve(editedAlias)), after.resolve(editedAlias)};
                jobs.push_back(std::move(job));
            }
            // Every alias of each unedited block gets a job; the edited block's other aliases are
            // skipped, since their values changed with it.
            for (const auto& aliases : hosts) {
                if (std::find(aliases.begin(), aliases.end(), editedAlias) != aliases.end())
                    continue;
                for (const std::string& alias : aliases)
                    jobs.push_back(Job{folder + "/in", folder + "/out", alias, {}, {}});
            }
        }

        // Each call writes only its own job's two results, so the calls share no written state.
        test::runFewAtATime(jobs.size(), [&](std::size_t j) {
            jobs[j].resolvedBefore = sshResolve(jobs[j].before, jobs[j].alias);
            jobs[j].resolvedAfter = sshResolve(jobs[j].after, jobs[j].alias);
        });

        EXPECT_GT(edited, 0);
        // Guards against a run whose generated configurations hold too few aliases for the
        // comparison to mean much.
        EXPECT_GT(jobs.size(), 200u);
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.alias + " in " + job.before + ":\n" + test::readFile(job.before).value_or("") + "\n--- saved:\n"
                         + test::readFile(job.after).value_or(""));
            // The before run must be accepted too; a rejection there comes from the generated
            // text, not from the save.
            ASSERT_TRUE(job.resolvedBefore.ok) << "the generator made a configuration ssh rejects\n"
                                               << job.resolvedBefore.failure;
            ASSERT_TRUE(job.resolvedAfter.ok) << job.resolvedAfter.failure;
            if (job.edit) {
                // ssh takes the new values, or the user hears which line it
                // takes instead: for the connection's fields from the
                // shadowed list, for keep-alive, time-out and sharing from
                // the line outside the block that the resolver names.
                const auto& after = job.resolvedAfter.options;
                // True when the resolver listed the field among the shadowed ones, matched by its
                // name as written, such as "User".
                auto told = [&](const char* field) {
                    return std::any_of(job.told.begin(), job.told.end(),
                                       [&](const SSHConfigResolver::Shadowed& s) { return s.field == field; });
                };
                // A value the resolver is sure of that comes from a block whose line does not name
                // the alias, such as a Host * line.
                auto elsewhere = [&](const SSHConfigResolver::Value& value) {
                    return value.isSet && !value.uncertain && !blockNames(value.source.block, job.alias);
                };
                const SSHConfigResolver::Resolution& r = job.resolution;
                // Passes when ssh prints the edited user, or when the resolver said which other
                // line ssh takes instead.
                EXPECT_TRUE(single(after, "user") == "edited" || told("User")) << single(after, "user");
                EXPECT_TRUE(single(after, "port") == "2345" || told("Port")) << single(after, "port");
                // ssh prints keys in lower case, so Port is looked up as port, and the printed
                // value must equal the one the resolver said ssh takes.
                for (const auto& shadowed : job.told)
                    EXPECT_EQ(single(after, text::toLowerASCII(shadowed.field)), shadowed.sshValue) << shadowed.field;
                const std::string master = single(after, "controlmaster");
                if (job.edit->keepAlive) {
                    EXPECT_TRUE(single(after, "serveraliveinterval") == "45" || elsewhere(r.serverAliveInterval));
                    EXPECT_TRUE(single(after, "connecttimeout") == "9" || elsewhere(r.connectTimeout));
                    EXPECT_TRUE(text::contains(single(after, "controlpath"), "/.ssh/e-") || elsewhere(r.controlPath))
                        << single(after, "controlpath");
                } else {
                    // Any printed value other than "false" counts as on, so auto, ask and yes all
                    // agree with an edit that set the switch true.
                    EXPECT_TRUE((master != "false") == job.edit->controlMaster || elsewhere(r.controlMaster)) << master;
                    EXPECT_TRUE(single(after, "serveralivecountmax") == std::to_string(job.edit->countMax)
                                || elsewhere(r.serverAliveCountMax))
                        << single(after, "serveralivecountmax");
                }
                continue;
            }
            // Every key ssh prints, in the order it prints them.
            EXPECT_EQ(job.resolvedAfter.options, job.resolvedBefore.options);
        }
    }, test::NetNamespace::Options{280});
}

// A configuration as people keep one: global lines and an Include above,
// Host * first and last, comments, Match and wildcard blocks, forwards with
// bare and empty addresses, sharing set globally with paths and times left
// in blocks, keep-alive and time-out values in odd spellings.
std::string fiftyHostConfiguration(const std::string& includeFolder)
{
    // The header line holds a non-ASCII dash, so the preamble must come back byte for byte as
    // well.
    std::string text = "# ~/.ssh/config — laptop\n"
                       "Include " + includeFolder + "/*\n"
                       "AddKeysToAgent yes\n"
                       "\n"
                       "Host *\n"
                       "    ServerAliveInterval 60\n"
                       "    ServerAliveCountMax 2\n"
                       "    ConnectTimeout 15\n"
                       "    ControlMaster auto\n"
                       "    ControlPath ~/.ssh/cm-%r@%h:%p\n"
                       "\n";
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        // The Match block lands just before srv10 and the *.lan block just before srv30, each
        // between two host blocks.
        if (i == 10)
            text += "Match host *.corp exec \"test -e /nonexistent\"\n    User corp\n\n";
        if (i == 30)
            text += "# lab machines\nHost *.lan !router.lan\n    User pi\n    ForwardAgent no\n\n";
        // i = 0, 7, 14 and on up to 49 get a comment above the Host line: "desk machine" for even
        // i, "build box" for odd.
        if (i % 7 == 0)
            text += "# " + std::string(i % 2 ? "build box" : "desk machine") + " " + n + "\n";
        // i = 4, 13, 22, 31, 40, 49 use Host=; multiples of five add a second alias, so i = 5
        // gives "Host srv5 srv5.lan".
        text += (i % 9 == 4 ? "Host=srv" : "Host srv") + n + (i % 5 == 0 ? " srv" + n + ".lan" : "") + "\n";
        // The third octet is the tens digit and the fourth is 10 + i, so srv26 gets 10.20.2.36.
        text += "    HostName 10.20." + std::to_string(i / 10) + "." + std::to_string(10 + i) + "\n";
        // When i is not a multiple of three, i % 4 == 1 gives "User=deploy" with a two-space
        // indent, and any other i gives the commented User dev.
        if (i % 3 != 0)
            text += i % 4 == 1 ? "  User=deploy\n" : "    User dev # main account\n";
        // Only hosts with i % 4 == 2 carry a Port line, 2200 + i; srv26 gets Port 2226, which the
        // second test edits.
        if (i % 4 == 2)
            text += "    Port " + std::to_string(2200 + i) + "\n";
        if (i % 6 == 1)
            text += "    IdentityFile \"~/.ssh/keys/id " + n + "\"\n";
        if (i % 8 == 3)
            text += "    ProxyJump srv0\n";
        switch (i % 10) {
        case 1:
            text += "    ControlPersist 4h\n    ControlPath ~/.ssh/s-%r@%h\n";
            break;
        case 2:
            text += "    ControlMaster no\n";
            break;
        case 3:
            text += "    ControlMaster ask\n    ConnectTimeout 0\n";
            break;
        case 5:
            text += "\tServerAliveInterval 2m\n\tServerAliveCountMax 5\n";
            break;
        case 6:
            text += "    LocalForward :8080 :80\n    LocalForward 8888 localhost:8888\n";
            break;
        case 7:
            text += "    RemoteForward 9000 localhost:3000\n    DynamicForward 1080\n";
            break;
        case 8:
            text += "    # the notebook server\n    LocalForward [::1]:8889 [::1]:8888\n";
            break;
        default:
            break;
        }
        if (i % 11 == 0)
            text += "    SendEnv LANG LC_*\n    Compression yes\n";
        text += "\n";
    }
    // A closing Host * sets ServerAliveInterval again; ssh keeps the first value it meets, so the
    // earlier Host * or a host's own line comes first.
    text += "Host *\n    IdentitiesOnly yes\n    ServerAliveInterval 10\n";
    return text;
}

std::vector<std::string> linesOf(const std::string& text)
{
    // Splits on newlines and drops them; a final newline adds no empty line, a final piece without
    // one is kept, and empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // When no newline remains, end is npos, substr takes the rest and start jumps to the end,
        // which stops the loop.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A save of one host with one field edited, in a configuration of fifty:
// the file changes in that host's edited line only, and ssh -G of each of
// the other forty-nine prints the same before and after.
TEST(SSHConfigResolveTest, SavingOneOfFiftyHostsChangesOnlyItsEditedLine)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        ASSERT_TRUE(home.write("config.d/work", "Host build-*\n    User ci\n"));
        const std::string before = fiftyHostConfiguration(home.file("config.d"));
        ASSERT_TRUE(home.write("before", before));

        SSHConfigDocument document = engine::parse(before);
        std::vector<std::string> others;
        for (SSHConfigEntry& entry : document.entries) {
            SSHHostConfig* host = entry.hostConfig();
            if (!host)
                continue;
            // 26 % 4 == 2 gives srv26 the line Port 2226, and 26 is not a multiple of five, so it
            // has no second alias.
            if (host->aliases.front() == "srv26")
                host->port = 2300; // read as 2226
            else
                others.insert(others.end(), host->aliases.begin(), host->aliases.end());
        }
        // Fifty is the number of srvN blocks, so hosts() must leave out the Host *, Match and
        // *.lan blocks.
        ASSERT_EQ(document.hosts().size(), 50u);
        engine::saveDocument(document, home.file("after"));
        const std::string after = home.read("after").value_or("");

        const std::vector<std::string> was = linesOf(before);
        const std::vector<std::string> is = linesOf(after);
        // Equal line counts come first, so the comparison below pairs the same lines of both
        // texts.
        ASSERT_EQ(is.size(), was.size()) << after;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < was.size(); ++i)
            if (was[i] != is[i]) {
                changed.push_back(i);
                // Logs each differing line with its one-based number, the old text after "-" and
                // the new after "+".
                std::cout << "line " << i + 1 << ": -" << was[i] << "\n         +" << is[i] << "\n";
            }
        ASSERT_EQ(changed.size(), 1u) << after;
        EXPECT_EQ(was[changed[0]], "    Port 2226");
        EXPECT_EQ(is[changed[0]], "    Port 2300");

        std::vector<std::pair<Resolved, Resolved>> resolved(others.size());
        // Two ssh runs per alias, before and after, each written into its own slot.
        test::runFewAtATime(others.size(), [&](std::size_t j) {
            resolved[j] = {sshResolve(home.file("before"), others[j]), sshResolve(home.file("after"), others[j])};
        });
        std::size_t same = 0;
        for (std::size_t j = 0; j < others.size(); ++j) {
            SCOPED_TRACE(others[j]);
            ASSERT_TRUE(resolved[j].first.ok) << resolved[j].first.failure;
            ASSERT_TRUE(resolved[j].second.ok) << resolved[j].second.failure;
            EXPECT_EQ(resolved[j].second.options, resolved[j].first.options);
            // The bool adds 1 for each alias that matched, feeding the summary printed below.
            same += resolved[j].second.options == resolved[j].first.options;
        }
        // The edited host is resolved from the saved file too, to show that the changed line takes
        // effect.
        const Resolved edited = sshResolve(home.file("after"), "srv26");
        EXPECT_EQ(single(edited.options, "port"), "2300");
        std::cout << "ssh -G the same for " << same << " of " << others.size() << " other aliases ("
                  << document.hosts().size() - 1 << " hosts)\n";
    });
}

namespace {

// Whole configurations for the resolver: lines above every block, wildcard,
// negated and multi-pattern Host lines, every Match criterion it decides,
// Include at the top and inside blocks (globs, a nested file), and %h / %% in
// HostName. Each comes with the destinations to ask about.
class WholeFileGenerator : test::SeededPicks {
public:
    WholeFileGenerator(unsigned seed, std::string folder)
        : SeededPicks(seed)
        , m_folder(std::move(folder))
    {
    }

    // path is the main file; destinations are the names to resolve, sorted and without repeats.
    struct Config {
        std::string path;
        std::vector<std::string> destinations;
    };

    Config next()
    {
        // Each configuration gets its own folder, w1, w2 and so on, so its top and in files never
        // mix with another's.
        const std::string dir = m_folder + "/w" + std::to_string(++m_count);
        Config config{dir + "/config", {}};
        std::string text;
        // With global set, directive picks only HostName, User, Port or IdentityFile lines, placed
        // before any Host line so they apply to every destination.
        if (chance(2))
            text += directive(true);
        // The glob matches top0.conf and top1.conf, which are written below even when this line is
        // not drawn.
        if (chance(3))
            text += "Include " + dir + "/top*.conf\n";
        const int blocks = 2 + pick(6);
        for (int block = 0; block < blocks; ++block) {
            switch (pick(7)) {
            case 0:
                // Pattern lines add no destinations; they only change what the named hosts resolve
                // to.
                text += pick({"Host *\n", "Host *.lan !skip.lan\n", "Host h?-*\n", "Host !nothing *x*\n"});
                break;
            case 1:
                // Match lines cover many criteria, including exec, whose outcome the resolver
                // leaves uncertain.
                text += pick({"Match all\n", "Match host *.lan\n", "Match originalhost H*\n", "Match user root\n",
                              "Match !user dev localuser root\n", "Match host=10.*\n", "Match user dev,!nobody\n",
                              "Match final host *.example.net\n", "Match canonical\n", "Match final !host nomatch\n",
                              "Match exec \"false\"\n", "Match host nomatch exec \"true\"\n"});
                break;
            default: {
                std::string line = "Host";
                const int names = 1 + pick(3);
                for (int i = 0; i < names; ++i) {
                    // Names come from h0 to h5, sometimes with .lan, so several blocks can name
                    // the same destination.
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
            // Includes in0.conf or in1.conf inside the current block.
            if (chance(5))
                text += "    Include " + dir + "/in" + std::to_string(pick(2)) + ".conf\n";
        }
        EXPECT_TRUE(test::writeFile(config.path, text));
        // top1.conf opens a Host h1 h2 block and then includes in1.conf inside it; directive ends
        // with its own newline, so the Include gets a line of its own.
        EXPECT_TRUE(test::writeFile(dir + "/top1.conf", "Host h1 h2\n    " + directive(false) + "Include " + dir + "/in1.conf\n"));
        // Bare lines with no block of their own, so they take the context of wherever the file is
        // included.
        EXPECT_TRUE(test::writeFile(dir + "/top0.conf", directive(false)));
        EXPECT_TRUE(test::writeFile(dir + "/in0.conf", directive(false) + directive(false)));
        // in1.conf brings its own Match and Host blocks, so including it inside a block changes
        // the context for the lines that follow.
        EXPECT_TRUE(test::writeFile(dir + "/in1.conf", "Match host *.lan\n    " + directive(false) + "Host h3\n    " + directive(false)));
        // Extra destinations no Host line is sure to name: an upper-case H0, skip.lan, which a
        // negated pattern excludes, other.lan, Mixed and h5.
        for (const char* extra : {"H0", "skip.lan", "other.lan", "Mixed", "h5"})
            config.destinations.emplace_back(extra);
        // unique removes only adjacent repeats, so the sort must come first.
        std::sort(config.destinations.begin(), config.destinations.end());
        config.destinations.erase(std::unique(config.destinations.begin(), config.destinations.end()),
                                  config.destinations.end());
        return config;
    }

private:

    std::string directive(bool global)
    {
        const std::string n = std::to_string(1 + pick(250));
        // Outside the global part, ProxyJump, ProxyCommand, keep-alive lines and second values
        // join the four global kinds.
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
            // Second values for keys the other cases also set, so a block can hold two lines for
            // one key and the first one ssh meets should win.
            return pick({"User second\n", "HostName second.example\n", "Port 2999\n", "IdentityFile ~/.ssh/id_b\n"});
        }
    }

    std::string m_folder;
    int m_count = 0;
};

// Same lookup as single: the value of an entry with the key, or empty when ssh printed none.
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
            // The resolver reads each file once and answers every destination before any ssh run
            // starts.
            const SSHConfigResolver resolver = SSHConfigResolver::fromFile(config.path);
            for (const std::string& destination : config.destinations)
                jobs.push_back(Job{config.path, destination, resolver.resolve(destination), {}});
        }
        // Each call writes only its own job's ssh result.
        test::runFewAtATime(jobs.size(), [&](std::size_t j) { jobs[j].theirs = sshResolve(jobs[j].path, jobs[j].destination); });

        int compared = 0, uncertain = 0, refused = 0;
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.destination + " in " + job.path + ":\n" + test::readFile(job.path).value_or(""));
            // The resolver must refuse exactly the files ssh rejects; refused files are counted
            // and skipped.
            ASSERT_EQ(job.ours.refusal.empty(), job.theirs.ok) << job.ours.refusal << "\n" << job.theirs.failure;
            if (!job.theirs.ok) {
                ++refused;
                continue;
            }
            const Options& options = job.theirs.options;
            auto check = [&](const SSHConfigResolver::Value& value, const std::string& key, const std::string& expected) {
                // Values the resolver cannot decide, such as those behind Match exec, are counted
                // instead of compared.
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
            // When the resolver found no IdentityFile, the first identityfile ssh prints is
            // expected to be ~/.ssh/id_rsa.
            check(r.identityFile, "identityfile", r.identityFile.isSet ? r.identityFile.text : "~/.ssh/id_rsa");
            check(r.proxyJump, "proxyjump", r.proxyJump.text);
            check(r.proxyCommand, "proxycommand", r.proxyCommand.text);
        }
        EXPECT_GT(compared, 1000);
        EXPECT_GT(uncertain, 0); // the exec blocks were met and left undecided
        // At least one generated file drew a value ssh refuses, such as Port notanumber.
        EXPECT_GT(refused, 0);
    }, test::NetNamespace::Options{280});
}
