// A save must not change what OpenSSH resolves for any host the user did not
// edit. Configurations from a seeded generator (quotes, trailing comments,
// repeated directives, several aliases, wildcard and Match blocks, odd block
// starts, Include lines) are read, saved, and judged by "ssh -G" before and
// after, inside a network namespace of their own so nothing can resolve or
// connect.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "support/NetNamespace.h"
#include "support/TempHome.h"
#include "support/SeededPicks.h"
#include "support/SshJudgedConfigs.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

using Options = std::multimap<std::string, std::string>;

using Resolved = test::SshEffectiveConfig;

Resolved sshResolve(const std::string& configPath, const std::string& alias)
{
    return test::sshEffectiveConfig(configPath, alias);
}

std::string single(const Options& options, const std::string& key)
{
    const auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

// The aliases the names after a rename stand for: each name the block kept
// itself, a new one the next name it lost, one more the block's first name.
std::vector<std::string> namesStoodFor(const std::vector<std::string>& was, const std::vector<std::string>& now)
{
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<std::string> gone;
    for (const std::string& name : was)
        if (!has(now, name))
            gone.push_back(name);
    std::vector<std::string> stoodFor;
    std::size_t next = 0;
    for (const std::string& alias : now)
        stoodFor.push_back(has(was, alias) ? alias : next < gone.size() ? gone[next++] : was.front());
    return stoodFor;
}

// A rename as users make one: two names swapped, the first cut, one renamed,
// one added, every one renamed.
std::vector<std::string> renamed(const std::vector<std::string>& aliases, test::SeededPicks& picks)
{
    std::vector<std::string> now = aliases;
    switch (aliases.size() > 1 ? picks.pick(5) : 2 + picks.pick(3)) {
    case 0:
        std::reverse(now.begin(), now.end());
        break;
    case 1:
        now.erase(now.begin());
        break;
    case 2:
        now[static_cast<std::size_t>(picks.pick(static_cast<int>(now.size())))] += "-r";
        break;
    case 3:
        now.push_back(now.front() + "-x");
        break;
    default:
        for (std::string& alias : now)
            alias += "-r";
    }
    return now;
}

// The text as a read takes it: CRs before a line end go, and the text ends
// with one line end.
std::string withLineEndsAsRead(const std::string& text)
{
    std::string lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines += line + "\n";
        start = end + 1;
    }
    return lines.empty() ? "\n" : lines;
}

} // namespace

// Whether a Host or Match line (as the resolver names it) names alias.
bool blockNames(const std::string& blockLine, const std::string& alias)
{
    std::vector<std::string> words;
    engine::splitConfigWords(blockLine, words);
    return std::find(words.begin(), words.end(), alias) != words.end();
}

// Every block but the edited one comes back as it was read: raw blocks line
// for line, managed ones byte for byte with their leading comment, and the
// blank lines between and after them as they stood.
void expectUntouchedBlocksIdentical(const std::string& before, const std::string& after, const std::string& editedAlias)
{
    const SSHConfigDocument read = engine::parse(before);
    const SSHConfigDocument written = engine::parse(after);
    EXPECT_EQ(written.preambleLines, read.preambleLines);
    EXPECT_EQ(written.trailingBlankLines, read.trailingBlankLines);
    ASSERT_EQ(written.entries.size(), read.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        const SSHHostConfig* was = read.entries[i].hostConfig();
        const SSHHostConfig* is = written.entries[i].hostConfig();
        ASSERT_EQ(was == nullptr, is == nullptr) << "entry " << i;
        EXPECT_EQ(written.entries[i].blankLinesBefore, read.entries[i].blankLinesBefore) << "entry " << i;
        if (!was) {
            EXPECT_EQ(written.entries[i].raw()->lines, read.entries[i].raw()->lines) << "entry " << i;
            continue;
        }
        if (was->aliases.front() == editedAlias)
            continue;
        EXPECT_EQ(is->leadingComments, was->leadingComments) << was->aliases.front();
        EXPECT_EQ(is->blockText, was->blockText) << was->aliases.front();
    }
}

// The save invariant: a save changes what ssh makes of a host only as the
// edit asks. Hosts nobody edited resolve the same, key for key; an edited
// host takes the values set, unless a line outside its block wins, which the
// save tells; a renamed host's aliases go where the names they stand for
// went, or the save tells where each goes now; a configuration nobody edited
// is written back byte for byte, blank lines and all (line ends as LF).
TEST(SSHConfigResolveTest, ASaveChangesWhatSshDoesOnlyAsTheEditAsks)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        // The file included at the top sets only what the compared keys ignore;
        // the ones included inside blocks set what they compare, a
        // ProxyCommand among them.
        ASSERT_TRUE(home.write("inc.d/extra", "Host *\n    ServerAliveCountMax 5\n"));
        ASSERT_TRUE(home.write("block-a.conf",
                               "HostName from-include.example\nPort 4567\nUser from-include\nLocalForward 7777 localhost:7\n"));
        ASSERT_TRUE(home.write("block-b.conf", "ProxyCommand ssh -W %h:%p include-gate\n"));
        test::SaveJudgedGenerator generator(20261215, home.file("inc.d"));
        test::SeededPicks picks(20261219); // the edited host, and how it is renamed

        // What the edit of one host sets; the other hosts are left alone.
        struct Edit {
            bool keepAlive = false;  // ServerAliveInterval 45, ConnectTimeout 9, ControlPath ~/.ssh/e-%C
            bool controlMaster = false; // else: the switch flipped to this, ServerAliveCountMax set as read, a jump host
            std::int64_t countMax = 0;
        };
        struct Rename {
            std::string stoodFor; // the name as read the alias stands for
            bool kept = false;    // the block had this alias before
            std::optional<engine::AliasDestination> told;
        };
        struct Job {
            std::string before, after, alias;
            Resolved resolvedBefore, resolvedAfter;
            // The edited host: what it was set to, and what the program knows
            // of the lines ssh takes instead.
            std::optional<Edit> edit;
            std::vector<SSHConfigResolver::Shadowed> told;
            SSHConfigResolver::Resolution resolution;
            std::string blockLine; // the edited block's Host line as written, trimmed
            std::optional<Rename> rename;
        };
        std::vector<Job> jobs;
        const int configs = 160;
        int edited = 0, renames = 0, moved = 0, untouched = 0;
        for (int i = 0; i < configs; ++i) {
            const test::SaveJudgedGenerator::Config config = generator.next();
            for (const auto& [path, content] : config.files)
                ASSERT_TRUE(test::writeFile(path, content));
            const std::string& text = config.text;
            const std::string folder = home.file("c" + std::to_string(i));
            const std::string in = folder + "/in";
            const std::string out = folder + "/out";
            ASSERT_TRUE(test::writeFile(in, text));

            SSHConfigDocument document = engine::parse(text);
            std::vector<SSHHostConfig*> hosts;
            for (SSHConfigEntry& entry : document.entries)
                if (SSHHostConfig* host = entry.hostConfig())
                    hosts.push_back(host);
            // Three configurations in four get one host edited: its fields,
            // or its aliases. Its aliases are judged by what it was set to.
            SSHHostConfig* host = hosts.empty() || i % 4 == 3
                ? nullptr
                : hosts[static_cast<std::size_t>(picks.pick(static_cast<int>(hosts.size())))];
            const std::vector<std::string> was = host ? host->aliases : std::vector<std::string>{};
            std::optional<Edit> edit;
            std::vector<engine::AliasDestination> told;
            if (host && i % 4 != 1) {
                edit.emplace();
                host->user = "edited";
                host->port = 2345;
                host->fieldsSetByUser |= SSHHostField::user | SSHHostField::port;
                edit->keepAlive = i % 4 == 0;
                if (edit->keepAlive) {
                    host->serverAliveInterval = 45;
                    host->connectTimeout = 9;
                    host->controlPath = "~/.ssh/e-%C";
                } else {
                    host->controlMaster = !host->controlMaster;
                    // Typed as the value read: still the user's.
                    host->fieldsSetByUser |= SSHHostField::serverAliveCountMax;
                    host->proxyJump = "jump-edited";
                    host->fieldsSetByUser |= SSHHostField::proxyJump;
                }
                edit->controlMaster = host->controlMaster;
                edit->countMax = host->serverAliveCountMax;
                ++edited;
            } else if (host) {
                host->aliases = renamed(was, picks);
                told = engine::keepDestinationsThroughRename(document, host->id, SSHConfigResolver::fromFile(in), out);
                ++renames;
                moved += static_cast<int>(told.size());
            }
            engine::saveDocument(document, out);
            const std::string written = test::readFile(out).value_or("");
            {
                SCOPED_TRACE(text);
                expectUntouchedBlocksIdentical(text, written, was.empty() ? std::string() : was.front());
                if (!host) {
                    EXPECT_EQ(written, withLineEndsAsRead(text));
                    ++untouched;
                }
            }
            const SSHConfigResolver after = SSHConfigResolver::fromFile(out);
            if (edit) {
                std::string blockLine;
                for (const SSHHostConfig& saved : engine::parse(written).hosts())
                    if (saved.aliases == host->aliases)
                        blockLine = saved.blockText.substr(0, saved.hostLineSize);
                while (!blockLine.empty() && (blockLine.front() == ' ' || blockLine.front() == '\t' || blockLine.front() == '\r'))
                    blockLine.erase(blockLine.begin());
                while (!blockLine.empty() && (blockLine.back() == ' ' || blockLine.back() == '\t'))
                    blockLine.pop_back();
                const SSHConfigResolver::Resolution resolution = after.resolve(host->primaryAlias());
                jobs.push_back(Job{in, out, host->primaryAlias(), {}, {}, edit,
                                   SSHConfigResolver::shadowedFields(*host, resolution), resolution, blockLine});
            } else if (host) {
                const std::vector<std::string> stoodFor = namesStoodFor(was, host->aliases);
                for (std::size_t a = 0; a < host->aliases.size(); ++a) {
                    Rename rename{stoodFor[a], std::find(was.begin(), was.end(), host->aliases[a]) != was.end(), {}};
                    for (const engine::AliasDestination& alias : told)
                        if (alias.alias == host->aliases[a])
                            rename.told = alias;
                    Job job{in, out, host->aliases[a]};
                    job.rename = rename;
                    jobs.push_back(std::move(job));
                }
            }
            for (const auto& aliases : config.hosts) {
                if (!was.empty() && aliases == was)
                    continue;
                for (const std::string& alias : aliases)
                    jobs.push_back(Job{in, out, alias, {}, {}});
            }
        }

        test::runFewAtATime(jobs.size(), [&](std::size_t j) {
            const Job& job = jobs[j];
            jobs[j].resolvedBefore = sshResolve(job.before, job.rename ? job.rename->stoodFor : job.alias);
            jobs[j].resolvedAfter = sshResolve(job.after, job.alias);
        });

        EXPECT_GT(edited, 0);
        EXPECT_GT(renames, 0);
        EXPECT_GT(moved, 0);
        EXPECT_GT(untouched, 0);
        EXPECT_GT(jobs.size(), 400u);
        int renamedAliases = 0, keptInPlace = 0;
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.alias + " in " + job.before + ":\n" + test::readFile(job.before).value_or("") + "\n--- saved:\n"
                         + test::readFile(job.after).value_or(""));
            ASSERT_TRUE(job.resolvedBefore.ok) << "the generator made a configuration ssh rejects\n"
                                               << job.resolvedBefore.failure;
            ASSERT_TRUE(job.resolvedAfter.ok) << job.resolvedAfter.failure;
            if (job.rename) {
                // Where the name it stands for went, or where the save said it goes.
                ++renamedAliases;
                const std::string was = job.resolvedBefore.first("hostname");
                const std::string is = job.resolvedAfter.first("hostname");
                if (job.rename->told) {
                    EXPECT_FALSE(job.rename->kept);
                    EXPECT_EQ(job.rename->told->wentTo, was);
                    EXPECT_EQ(job.rename->told->goesTo, is);
                    EXPECT_NE(is, was);
                } else {
                    EXPECT_EQ(is, was) << "stands for " << job.rename->stoodFor;
                }
                // An alias the block kept connects as it did, in every key.
                if (job.rename->kept) {
                    EXPECT_EQ(job.resolvedAfter.options, job.resolvedBefore.options);
                    ++keptInPlace;
                }
                continue;
            }
            if (job.edit) {
                // ssh takes the new values, or the user hears which line it
                // takes instead: for the connection's fields from the
                // shadowed list, for keep-alive, time-out and sharing from
                // the line outside the block that the resolver names. A line
                // of the block itself, or of a file it includes, never wins
                // over what the user set.
                const auto& after = job.resolvedAfter.options;
                auto outsideTheBlock = [&](const SSHConfigResolver::Source& source) {
                    return !text::contains(source.file, "/block-") && !(source.file == job.after && source.block == job.blockLine);
                };
                auto told = [&](const char* field) {
                    return std::any_of(job.told.begin(), job.told.end(), [&](const SSHConfigResolver::Shadowed& s) {
                        return s.field == field && outsideTheBlock(s.source);
                    });
                };
                auto elsewhere = [&](const SSHConfigResolver::Value& value) {
                    return value.isSet && !value.uncertain && !blockNames(value.source.block, job.alias)
                        && outsideTheBlock(value.source);
                };
                const SSHConfigResolver::Resolution& r = job.resolution;
                EXPECT_TRUE(single(after, "user") == "edited" || told("User")) << single(after, "user");
                EXPECT_TRUE(single(after, "port") == "2345" || told("Port")) << single(after, "port");
                for (const auto& shadowed : job.told) {
                    // ssh -G prints a ControlPath with its tokens filled in.
                    if (shadowed.field != "ControlPath") {
                        EXPECT_EQ(single(after, text::toLowerASCII(shadowed.field)), shadowed.sshValue) << shadowed.field;
                    }
                    EXPECT_TRUE(outsideTheBlock(shadowed.source)) << shadowed.field << " from " << shadowed.source.file
                                                                  << " line " << shadowed.source.line;
                }
                const std::string master = single(after, "controlmaster");
                if (job.edit->keepAlive) {
                    EXPECT_TRUE(single(after, "serveraliveinterval") == "45" || elsewhere(r.serverAliveInterval));
                    EXPECT_TRUE(single(after, "connecttimeout") == "9" || elsewhere(r.connectTimeout));
                    EXPECT_TRUE(text::contains(single(after, "controlpath"), "/.ssh/e-") || elsewhere(r.controlPath))
                        << single(after, "controlpath");
                } else {
                    EXPECT_TRUE((master != "false") == job.edit->controlMaster || elsewhere(r.controlMaster)) << master;
                    EXPECT_TRUE(single(after, "serveralivecountmax") == std::to_string(job.edit->countMax)
                                || elsewhere(r.serverAliveCountMax))
                        << single(after, "serveralivecountmax");
                    EXPECT_TRUE(single(after, "proxyjump") == "jump-edited" || told("ProxyJump") || told("ProxyCommand"))
                        << single(after, "proxyjump") << " / " << single(after, "proxycommand");
                }
                continue;
            }
            // Every key ssh prints, in the order it prints them.
            EXPECT_EQ(job.resolvedAfter.options, job.resolvedBefore.options);
        }
        std::cout << configs << " configurations: " << edited << " with a host's fields edited, " << renames
                  << " with a host renamed (" << renamedAliases << " aliases judged, " << keptInPlace << " kept, " << moved
                  << " told where they go now), " << untouched << " written back unedited; " << jobs.size()
                  << " aliases judged by ssh -G\n";
    }, test::NetNamespace::Options{280});
}

// A configuration as people keep one: global lines and an Include above,
// Host * first and last, comments, Match and wildcard blocks, forwards with
// bare and empty addresses, sharing set globally with paths and times left
// in blocks, keep-alive and time-out values in odd spellings.
std::string fiftyHostConfiguration(const std::string& includeFolder)
{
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
        if (i == 10)
            text += "Match host *.corp exec \"test -e /nonexistent\"\n    User corp\n\n";
        if (i == 30)
            text += "# lab machines\nHost *.lan !router.lan\n    User pi\n    ForwardAgent no\n\n";
        if (i % 7 == 0)
            text += "# " + std::string(i % 2 ? "build box" : "desk machine") + " " + n + "\n";
        text += (i % 9 == 4 ? "Host=srv" : "Host srv") + n + (i % 5 == 0 ? " srv" + n + ".lan" : "") + "\n";
        text += "    HostName 10.20." + std::to_string(i / 10) + "." + std::to_string(10 + i) + "\n";
        if (i % 3 != 0)
            text += i % 4 == 1 ? "  User=deploy\n" : "    User dev # main account\n";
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
    text += "Host *\n    IdentitiesOnly yes\n    ServerAliveInterval 10\n";
    return text;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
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
            if (host->aliases.front() == "srv26")
                host->port = 2300; // read as 2226
            else
                others.insert(others.end(), host->aliases.begin(), host->aliases.end());
        }
        ASSERT_EQ(document.hosts().size(), 50u);
        engine::saveDocument(document, home.file("after"));
        const std::string after = home.read("after").value_or("");

        const std::vector<std::string> was = linesOf(before);
        const std::vector<std::string> is = linesOf(after);
        ASSERT_EQ(is.size(), was.size()) << after;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < was.size(); ++i)
            if (was[i] != is[i]) {
                changed.push_back(i);
                std::cout << "line " << i + 1 << ": -" << was[i] << "\n         +" << is[i] << "\n";
            }
        ASSERT_EQ(changed.size(), 1u) << after;
        EXPECT_EQ(was[changed[0]], "    Port 2226");
        EXPECT_EQ(is[changed[0]], "    Port 2300");

        std::vector<std::pair<Resolved, Resolved>> resolved(others.size());
        test::runFewAtATime(others.size(), [&](std::size_t j) {
            resolved[j] = {sshResolve(home.file("before"), others[j]), sshResolve(home.file("after"), others[j])};
        });
        std::size_t same = 0;
        for (std::size_t j = 0; j < others.size(); ++j) {
            SCOPED_TRACE(others[j]);
            ASSERT_TRUE(resolved[j].first.ok) << resolved[j].first.failure;
            ASSERT_TRUE(resolved[j].second.ok) << resolved[j].second.failure;
            EXPECT_EQ(resolved[j].second.options, resolved[j].first.options);
            same += resolved[j].second.options == resolved[j].first.options;
        }
        const Resolved edited = sshResolve(home.file("after"), "srv26");
        EXPECT_EQ(single(edited.options, "port"), "2300");
        std::cout << "ssh -G the same for " << same << " of " << others.size() << " other aliases ("
                  << document.hosts().size() - 1 << " hosts)\n";
    });
}

namespace {

// ssh -G's destination, account and proxy, as a line of the printed tables.
std::string sshSummary(const Resolved& resolved)
{
    if (!resolved.ok)
        return "(ssh refuses the file)";
    std::string summary = "hostname " + resolved.first("hostname") + ", user " + resolved.first("user");
    if (const std::string jump = resolved.first("proxyjump"); !jump.empty())
        summary += ", proxyjump " + jump;
    if (const std::string command = resolved.first("proxycommand"); !command.empty())
        summary += ", proxycommand " + command;
    return summary;
}

SSHHostConfig& firstHost(SSHConfigDocument& document)
{
    for (SSHConfigEntry& entry : document.entries)
        if (SSHHostConfig* host = entry.hostConfig())
            return *host;
    throw std::runtime_error("no managed host");
}

} // namespace

// A rename sends every alias the block keeps where ssh sent it before, and a
// new one where the name it replaces went, with a HostName line of ssh's own
// name for it where one is needed; where no one line can, none is added and
// the save tells the alias that now goes elsewhere.
TEST(SSHConfigResolveTest, RenamesKeepWhereSshSendsEachAlias)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        ASSERT_TRUE(home.write("foo.conf", "Host foo\n    HostName 10.1.1.1\n"));
        const std::string include = "Include " + home.file("foo.conf") + "\n";
        const std::string star = "\nHost *\n    HostName %h.example.com\n";
        struct Case {
            const char* name;
            std::string text;                   // the renamed block comes first among the managed ones
            std::vector<std::string> aliases;   // its aliases after the edit
            std::vector<std::string> hostNames; // what ssh -G gives for each of them after the save
            std::string written;                // the block as the save writes it
            std::vector<std::string> told;      // the aliases the save says go elsewhere
            std::string undecidedBy = {};       // the line they are told their place hangs on
        };
        const std::string exec = "Match exec \"false\"\n    HostName x\n\n";
        const std::vector<Case> cases = {
            {"HostName from a later Host * with %h", "Host foo\n    User bob\n" + star, {"foo2"},
             {"foo.example.com"}, "Host foo2\n    HostName foo.example.com\n    User bob\n", {}},
            {"HostName from an Included Host foo above the block", include + "\nHost foo\n    User bob\n", {"foo2"},
             {"10.1.1.1"}, "Host foo2\n    HostName 10.1.1.1\n    User bob\n", {}},
            {"HostName from an Included Host foo inside a later Host *", "Host foo\n    User bob\n\nHost *\n    " + include,
             {"foo2"}, {"10.1.1.1"}, "Host foo2\n    HostName 10.1.1.1\n    User bob\n", {}},
            {"two aliases without HostName reordered", "Host a b\n    User u\n", {"b", "a"}, {"b", "a"},
             "Host b a\n    User u\n", {}},
            {"two aliases without HostName cut to the second", "Host a b\n    User u\n", {"b"}, {"b"},
             "Host b\n    User u\n", {}},
            {"reordered where Host * gives each its own name", "Host a b\n    User u\n" + star, {"b", "a"},
             {"b.example.com", "a.example.com"}, "Host b a\n    User u\n", {}},
            {"one of two renamed: they went to two places; the Host line's comment stays",
             "Host a b # the two names\n    User u\n", {"a", "c"}, {"a", "c"},
             "Host a c # the two names\n    User u\n", {"c"}},
            {"one of two renamed where Host * gives each its own name", "Host a b\n    User u\n" + star, {"a", "c"},
             {"a.example.com", "c.example.com"}, "Host a c\n    User u\n", {"c"}},
            {"a single name renamed", "Host old\n    User u\n", {"new"}, {"old"}, "Host new\n    HostName old\n    User u\n",
             {}},
            {"the block's own HostName with %h", "Host foo\n    HostName %h.lan\n    User u\n", {"foo2"}, {"foo.lan"},
             "Host foo2\n    HostName foo.lan\n    User u\n", {}},
            {"a HostName of the block's own", "Host a\n    HostName 10.0.0.1\n", {"b"}, {"10.0.0.1"},
             "Host b\n    HostName 10.0.0.1\n", {}},
            {"an alias added beside the first goes where the host went", "Host a\n    User u\n", {"a", "c"}, {"a", "a"},
             "Host a c\n    HostName a\n    User u\n", {}},
            {"an earlier Host * decides: only told", "Host *\n    HostName %h.corp\n\nHost foo\n    User u\n", {"foo2"},
             {"foo2.corp"}, "Host foo2\n    User u\n", {"foo2"}},
            // Canonicalisation without domains to try looks nothing up: the
            // names go where they went, as without it.
            {"canonicalised, a later Match all gives the HostName",
             "CanonicalizeHostname yes\nHost ci\n    User admin\n\nMatch all\n    HostName x.corp.internal\n", {"ci", "r2"},
             {"x.corp.internal", "x.corp.internal"}, "Host ci r2\n    User admin\n", {}},
            {"canonicalised, a later Host * with %h", "CanonicalizeHostname yes\nHost ci\n    User admin\n\nHost *\n"
             "    HostName %h.corp.internal\n", {"r2"}, {"ci.corp.internal"},
             "Host r2\n    HostName ci.corp.internal\n    User admin\n", {}},
            // With domains the name is looked up: the same name looks up the same.
            {"canonicalised with domains to try", "CanonicalizeHostname yes\nCanonicalDomains corp.internal\nHost ci\n"
             "    User admin\n", {"r2"}, {"ci"}, "Host r2\n    HostName ci\n    User admin\n", {}},
            // Where a Match exec may send them, no line can keep them: the
            // block stays as it stands, and the line is named.
            {"a Match exec above a HostName with %h", exec + "Host a\n    HostName %h.lan\n    User u\n", {"b"}, {"b.lan"},
             "Host b\n    HostName %h.lan\n    User u\n", {"b"}, "Match exec \"false\" 第 2 行"},
            {"a Match exec above two names, one renamed", exec + "Host a c\n    User u\n", {"b", "c"}, {"b", "c"},
             "Host b c\n    User u\n", {"b"}, "Match exec \"false\" 第 2 行"},
            {"a Match exec above a single name renamed", exec + "Host a\n    User u\n", {"b"}, {"b"},
             "Host b\n    User u\n", {"b"}, "Match exec \"false\" 第 2 行"},
        };
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = home.file("rename" + std::to_string(++n) + "/before");
            const std::string after = home.file("rename" + std::to_string(n) + "/after");
            ASSERT_TRUE(test::writeFile(before, c.text));
            SSHConfigDocument document = engine::parse(c.text);
            SSHHostConfig& host = firstHost(document);
            const std::vector<std::string> was = host.aliases;
            host.aliases = c.aliases;
            const std::vector<engine::AliasDestination> moved = engine::keepDestinationsThroughRename(
                document, host.id, SSHConfigResolver::fromFile(before), after);
            engine::saveDocument(document, after);
            const std::string written = test::readFile(after).value_or("");
            EXPECT_TRUE(text::contains(written, c.written)) << written;
            EXPECT_EQ(engine::serialize(engine::asWritten(document)), written);
            std::vector<std::string> told;
            for (const engine::AliasDestination& alias : moved) {
                told.push_back(alias.alias);
                if (c.undecidedBy.empty())
                    EXPECT_EQ(alias.undecidedBy, "");
                else
                    EXPECT_TRUE(text::contains(alias.undecidedBy, c.undecidedBy)) << alias.undecidedBy;
                EXPECT_EQ(alias.goesTo, sshResolve(after, alias.alias).first("hostname"));
                EXPECT_EQ(alias.wentTo, sshResolve(before, alias.replaces).first("hostname"));
            }
            EXPECT_EQ(told, c.told);

            std::cout << c.name << " (" << text::join(was, " ") << " -> " << text::join(c.aliases, " ") << ")\n";
            for (const std::string& alias : was)
                std::cout << "    before  " << alias << ": " << sshSummary(sshResolve(before, alias)) << "\n";
            for (std::size_t i = 0; i < c.aliases.size(); ++i) {
                const Resolved resolved = sshResolve(after, c.aliases[i]);
                std::cout << "    after   " << c.aliases[i] << ": " << sshSummary(resolved) << "\n";
                EXPECT_EQ(resolved.first("hostname"), c.hostNames[i]) << c.aliases[i];
                EXPECT_EQ(resolved.first("user"), sshResolve(before, was.front()).first("user")) << c.aliases[i];
            }
            for (const engine::AliasDestination& alias : moved)
                std::cout << "    told    " << alias.alias << " goes to " << alias.goesTo << "; " << alias.replaces
                          << " went to " << alias.wentTo
                          << (alias.undecidedBy.empty() ? "" : "; hangs on " + alias.undecidedBy) << "\n";
        }
    });
}

// An edited line goes where ssh takes it: above an Include of the block and
// above the block's own ProxyCommand. What an earlier block decides is only
// told; that block stays as it was.
TEST(SSHConfigResolveTest, EditsLandWhereSshTakesThem)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        ASSERT_TRUE(home.write("user.conf", "User fromInclude\n"));
        ASSERT_TRUE(home.write("command.conf", "ProxyCommand ssh -W %h:%p fromInclude\n"));
        ASSERT_TRUE(home.write("name.conf", "HostName inc.example\n"));
        const auto include = [&](const char* name) { return "    Include " + home.file(name) + "\n"; };
        struct Case {
            const char* name;
            std::string text;
            std::function<void(SSHHostConfig&)> edit; // of the block of a
            const char* key;                          // what ssh -G must print for a after the save
            const char* value;
            std::string written; // the block of a as the save writes it
            const char* told;    // the field the save says ssh takes from elsewhere, or none
        };
        const std::vector<Case> cases = {
            {"User below the block's Include", "Host a\n" + include("user.conf") + "    User mine\n",
             [](SSHHostConfig& h) { h.user = "me"; }, "user", "me", "Host a\n    User me\n" + include("user.conf"), nullptr},
            {"HostName below the block's Include", "Host a\n" + include("name.conf") + "    HostName old.example\n",
             [](SSHHostConfig& h) { h.hostName = "new.example"; }, "hostname", "new.example",
             "Host a\n    HostName new.example\n" + include("name.conf"), nullptr},
            {"ProxyJump set where the block has a ProxyCommand", "Host a\n    ProxyCommand ssh -W %h:%p b\n",
             [](SSHHostConfig& h) { h.proxyJump = "j"; }, "proxyjump", "j",
             "Host a\n    ProxyJump j\n    ProxyCommand ssh -W %h:%p b\n", nullptr},
            {"ProxyJump set where the ProxyCommand stands above the block's User",
             "Host a\n    ProxyCommand ssh -W %h:%p b\n    User u\n", [](SSHHostConfig& h) { h.proxyJump = "j"; },
             "proxyjump", "j", "Host a\n    ProxyJump j\n    ProxyCommand ssh -W %h:%p b\n    User u\n", nullptr},
            {"ProxyJump set where the block's Include gives a ProxyCommand", "Host a\n    User u\n" + include("command.conf"),
             [](SSHHostConfig& h) { h.proxyJump = "j"; }, "proxyjump", "j",
             "Host a\n    User u\n    ProxyJump j\n" + include("command.conf"), nullptr},
            {"an earlier Host * decides: told, and Host * stays as it was", "Host *\n    User star\n\nHost a\n    User mine\n",
             [](SSHHostConfig& h) { h.user = "me"; }, "user", "star", "Host *\n    User star\n\nHost a\n    User me\n", "User"},
        };
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = home.file("edit" + std::to_string(++n) + "/before");
            const std::string after = home.file("edit" + std::to_string(n) + "/after");
            ASSERT_TRUE(test::writeFile(before, c.text));
            SSHConfigDocument document = engine::parse(c.text);
            c.edit(firstHost(document));
            engine::saveDocument(document, after);
            const std::string written = test::readFile(after).value_or("");
            EXPECT_TRUE(text::contains(written, c.written)) << written;

            const Resolved was = sshResolve(before, "a");
            const Resolved is = sshResolve(after, "a");
            std::cout << c.name << "\n    before  a: " << sshSummary(was) << "\n    after   a: " << sshSummary(is) << "\n";
            EXPECT_EQ(is.first(c.key), c.value);
            SSHConfigDocument held = engine::asWritten(document);
            const auto shadowed = SSHConfigResolver::shadowedFields(
                firstHost(held), SSHConfigResolver::fromFile(after).resolve("a"));
            std::vector<std::string> told;
            for (const SSHConfigResolver::Shadowed& field : shadowed)
                told.push_back(field.field);
            EXPECT_EQ(told, c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
        }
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
        test::runFewAtATime(jobs.size(), [&](std::size_t j) { jobs[j].theirs = sshResolve(jobs[j].path, jobs[j].destination); });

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
