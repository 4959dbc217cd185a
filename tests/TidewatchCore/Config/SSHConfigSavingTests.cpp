// A save cut short, refused for a full disk, or facing files it cannot read:
// what is on disk afterwards, read back as the next start would read it.
// The saves that can end the process run in a forked child.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

constexpr uid_t nobody = 65534;

// Runs fn in a forked child and returns what it returned, or why the child
// ended without returning.
struct ChildEnd {
    bool killed = false;
    std::string said;
};

ChildEnd inChild(const std::function<std::string()>& fn)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string said;
        try {
            said = fn();
        } catch (const std::exception& error) {
            said = std::string("threw: ") + error.what();
        }
        const char* at = said.data();
        std::size_t left = said.size();
        while (left > 0) {
            const ssize_t written = ::write(pipeFds[1], at, left);
            if (written <= 0)
                break;
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildEnd end;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            break;
        end.said.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    end.killed = WIFSIGNALED(status);
    return end;
}

// A forward as the user sees it: its name, whether it is on, where it goes.
using ForwardView = std::tuple<std::string, PortForwardKind, std::int64_t, std::string, std::int64_t, std::string, bool>;
using DocumentView = std::map<std::string, std::vector<ForwardView>>;

DocumentView viewOf(const SSHConfigDocument& document)
{
    DocumentView view;
    for (const SSHHostConfig& host : document.hosts()) {
        std::vector<ForwardView>& forwards = view[host.primaryAlias() + ":" + std::to_string(host.port)];
        for (const PortForwardRule& rule : host.portForwards)
            forwards.emplace_back(rule.label, rule.kind, rule.localPort, rule.remoteHost, rule.remotePort,
                                  rule.bindAddress, rule.isEnabled);
        std::sort(forwards.begin(), forwards.end());
    }
    return view;
}

std::string describe(const DocumentView& view)
{
    std::string text;
    for (const auto& [host, forwards] : view) {
        text += host + ":";
        for (const ForwardView& f : forwards)
            text += " [" + std::get<0>(f) + " " + std::to_string(std::get<2>(f)) + "->" + std::to_string(std::get<4>(f))
                    + (std::get<6>(f) ? "" : " off") + "]";
        text += "\n";
    }
    return text;
}

SSHHostConfig* hostNamed(SSHConfigDocument& document, const std::string& alias)
{
    for (SSHConfigEntry& entry : document.entries)
        if (SSHHostConfig* host = entry.hostConfig(); host && host->primaryAlias() == alias)
            return host;
    return nullptr;
}

PortForwardRule* ruleNamed(SSHHostConfig& host, const std::string& label)
{
    for (PortForwardRule& rule : host.portForwards)
        if (rule.label == label)
            return &rule;
    return nullptr;
}

// The files a save may change, byte for byte (none: not there), and the folder's entries.
struct Disk {
    std::map<std::string, std::optional<std::string>> files;
    std::vector<std::string> entries;
    bool operator==(const Disk&) const = default;
};

Disk diskOf(const std::string& folder)
{
    Disk disk;
    for (const char* name : {"config", "config.tidewatch.bak", "tidewatch_forwards.json",
                             "tidewatch_forwards.json.tidewatch.bak"})
        disk.files[name] = test::readFile(folder + "/" + name);
    disk.entries = test::folderEntries(folder);
    return disk;
}

const char* const startingConfig = "Host web\n"
                                   "    HostName 10.0.0.2\n"
                                   "    LocalForward 18080 localhost:22\n"
                                   "    LocalForward 18081 localhost:80\n"
                                   "\n"
                                   "Host db\n"
                                   "    HostName 10.0.0.3\n"
                                   "    LocalForward 15432 localhost:5432\n";

// The starting files: every forward named by the user, one of web's switched off.
void writeStartingFiles(const std::string& configPath)
{
    ASSERT_TRUE(test::writeFile(configPath, startingConfig));
    engine::DocumentLoad load = engine::loadDocumentReporting(configPath);
    SSHHostConfig& web = *hostNamed(load.document, "web");
    web.portForwards[0].label = "web shell";
    web.portForwards[1].label = "web site";
    web.portForwards.push_back(PortForwardRule{Uuid::generate(), PortForwardKind::local, "127.0.0.1", 19000,
                                               "localhost", 9000, "web metrics", false});
    hostNamed(load.document, "db")->portForwards[0].label = "db tunnel";
    engine::saveDocument(load.document, configPath, load.forwards);
}

} // namespace

// Every edit below is saved in a child killed before its first step, then
// before its second, and so on until one save runs through. After each kill
// the configuration is the old text or the new one, and a reload shows the
// forwards exactly as the user left them before or after the edit: no
// made-up name, no rule lost or come back. Whatever temporary files the kill
// left, the next start removes.
TEST(SSHConfigSaving, AKillBetweenAnyTwoStepsLeavesEveryName)
{
    struct Case {
        const char* name;
        std::function<void(SSHConfigDocument&, engine::ForwardsStore& kept)> edit;
    };
    const Case cases[] = {
        {"a host's port and a named forward's port",
         [](SSHConfigDocument& document, engine::ForwardsStore&) {
             SSHHostConfig& web = *hostNamed(document, "web");
             web.port = 2222;
             ruleNamed(web, "web shell")->localPort = 28080;
         }},
        {"a forward renamed and moved",
         [](SSHConfigDocument& document, engine::ForwardsStore&) {
             PortForwardRule& rule = *ruleNamed(*hostNamed(document, "web"), "web site");
             rule.label = "web site (new)";
             rule.remotePort = 8080;
         }},
        {"a named forward switched off",
         [](SSHConfigDocument& document, engine::ForwardsStore&) {
             ruleNamed(*hostNamed(document, "web"), "web shell")->isEnabled = false;
         }},
        {"a switched-off forward switched on and moved",
         [](SSHConfigDocument& document, engine::ForwardsStore&) {
             PortForwardRule& rule = *ruleNamed(*hostNamed(document, "web"), "web metrics");
             rule.isEnabled = true;
             rule.localPort = 19001;
         }},
        {"a named forward removed",
         [](SSHConfigDocument& document, engine::ForwardsStore&) {
             auto& rules = hostNamed(document, "db")->portForwards;
             rules.erase(rules.begin());
         }},
        {"a host renamed",
         [](SSHConfigDocument& document, engine::ForwardsStore& kept) {
             hostNamed(document, "db")->aliases = {"database"};
             kept.erase("db");
         }},
        {"a host deleted",
         [](SSHConfigDocument& document, engine::ForwardsStore& kept) {
             auto& entries = document.entries;
             entries.erase(std::find_if(entries.begin(), entries.end(), [](const SSHConfigEntry& entry) {
                 return entry.hostConfig() && entry.hostConfig()->primaryAlias() == "web";
             }));
             kept.erase("web");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the edited document reads once its save is over.
        DocumentView after;
        {
            test::TempHome clean;
            writeStartingFiles(clean.sshConfigPath());
            engine::DocumentLoad load = engine::loadDocumentReporting(clean.sshConfigPath());
            engine::ForwardsStore kept = load.forwards;
            c.edit(load.document, kept);
            engine::saveDocument(load.document, clean.sshConfigPath(), kept);
            after = viewOf(engine::loadDocument(clean.sshConfigPath()));
        }
        int steps = 0;
        for (bool ranThrough = false; !ranThrough; ++steps) {
            SCOPED_TRACE("killed before step " + std::to_string(steps + 1));
            ASSERT_LT(steps, 40) << "the save never ran through";
            test::TempHome home;
            writeStartingFiles(home.sshConfigPath());
            const std::string oldText = *home.read(".ssh/config");
            const DocumentView before = viewOf(engine::loadDocument(home.sshConfigPath()));

            engine::DocumentLoad load = engine::loadDocumentReporting(home.sshConfigPath());
            engine::ForwardsStore kept = load.forwards;
            c.edit(load.document, kept);
            const std::string newText = engine::serialize(load.document);
            ASSERT_NE(newText, oldText);

            const ChildEnd end = inChild([&] {
                int step = 0;
                engine::detail::setSaveStepObserver([&](std::string_view) {
                    if (step++ == steps)
                        ::raise(SIGKILL);
                });
                engine::saveDocument(load.document, home.sshConfigPath(), kept);
                return std::string();
            });
            ranThrough = !end.killed;
            ASSERT_TRUE(end.said.empty()) << end.said;

            const std::string text = *home.read(".ssh/config");
            ASSERT_TRUE(text == oldText || text == newText) << text;
            const DocumentView now = viewOf(engine::loadDocument(home.sshConfigPath()));
            if (text == oldText) {
                EXPECT_EQ(now, before) << describe(now) << "expected\n" << describe(before);
            } else {
                EXPECT_EQ(now, after) << describe(now) << "expected\n" << describe(after);
            }
            SideFiles::removeStaleTemporaryFiles(home.sshDir(), 60);
            for (const std::string& name : test::folderEntries(home.sshDir()))
                EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left behind: " << name;
        }
        EXPECT_GE(steps, 4); // backups, both side files, the configuration
    }
}

// A save that runs out of space stops before it replaces anything: on a
// small file system filled up to less and less of it, every save that fails
// leaves the configuration, the side file and both backups byte for byte as
// they were and no temporary file, until one fits and goes through.
TEST(SSHConfigSaving, AFullDiskLeavesEveryFileAsItWas)
{
    test::TempHome home;
    const std::string disk = home.file("disk");
    ASSERT_TRUE(test::makeDirectories(disk));
    const ChildEnd end = inChild([&]() -> std::string {
        // A user and mount namespace of our own, where we may mount a tmpfs.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("skip: no user namespace: ") + std::strerror(errno);
        test::writeFile("/proc/self/setgroups", "deny", 0644);
        test::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", 0644);
        test::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", 0644);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            return std::string("skip: no tmpfs: ") + std::strerror(errno);

        const std::string ssh = disk + "/.ssh";
        const std::string configPath = ssh + "/config";
        std::string config;
        for (int i = 0; i < 300; ++i)
            config += "Host h" + std::to_string(i) + "\n    HostName 10.0." + std::to_string(i / 200) + "."
                      + std::to_string(i % 200 + 1) + "\n    LocalForward " + std::to_string(10000 + i)
                      + " localhost:22\n\n";
        test::makeDirectories(ssh);
        test::writeFile(configPath, config);
        engine::DocumentLoad load = engine::loadDocumentReporting(configPath);
        for (SSHConfigEntry& entry : load.document.entries)
            entry.hostConfig()->portForwards[0].label = "mine " + entry.hostConfig()->primaryAlias();
        engine::saveDocument(load.document, configPath, load.forwards);
        hostNamed(load.document, "h7")->user = "someone";
        engine::saveDocument(load.document, configPath, load.forwards); // now there is a backup too

        // The edit: a host's port and its named forward.
        load = engine::loadDocumentReporting(configPath);
        SSHHostConfig& host = *hostNamed(load.document, "h150");
        host.port = 2200;
        host.portForwards[0].localPort = 20150;
        const Disk before = diskOf(ssh);
        const DocumentView namesBefore = viewOf(engine::loadDocument(configPath));

        // Filled to the last page, then given back a little more each round.
        const std::string fillerPath = disk + "/filler";
        const int filler = ::open(fillerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string chunk(4096, 'x');
        off_t filled = 0;
        while (::write(filler, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
            filled += static_cast<off_t>(chunk.size());
        std::string said;
        int refused = 0;
        for (off_t giveBack = 0; giveBack <= filled; giveBack += 16 * 1024) {
            if (::ftruncate(filler, filled - giveBack) != 0)
                return std::string("ftruncate: ") + std::strerror(errno);
            try {
                engine::saveDocument(load.document, configPath, load.forwards);
            } catch (const SSHConfigError& error) {
                ++refused;
                if (std::string(error.what()).find(std::strerror(ENOSPC)) == std::string::npos)
                    said += "refused for another reason: " + std::string(error.what()) + "\n";
                if (diskOf(ssh) != before)
                    said += "files changed by a save refused with " + std::to_string(giveBack) + " bytes free\n";
                if (viewOf(engine::loadDocument(configPath)) != namesBefore)
                    said += "names changed by a refused save\n";
                continue;
            }
            const std::string text = *test::readFile(configPath);
            if (text.find("LocalForward 20150") == std::string::npos)
                said += "the save that fitted did not write\n";
            break;
        }
        ::close(filler);
        if (refused < 3)
            said += "only " + std::to_string(refused) + " saves were refused; the disk was not small enough\n";
        return said;
    });
    ASSERT_FALSE(end.killed);
    if (end.said.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << end.said;
    EXPECT_EQ(end.said, "");
}

// Anything but "no such file" on the folder, the configuration or the side
// file refuses the save, names the path and the reason, and changes nothing,
// not even the folder's mode. Run as an ordinary user, for whom a mode
// without read permission really stops a read.
TEST(SSHConfigSaving, WhatCannotBeReadRefusesTheSave)
{
    struct Case {
        const char* name;
        const char* path; // below HOME, made unreadable
        mode_t mode;
        const char* named; // what the refusal must name
    };
    const Case cases[] = {
        {"a folder without any permission", ".ssh", 0000, "/.ssh"},
        {"a folder that cannot be listed", ".ssh", 0300, "/.ssh"},
        {"a configuration without read permission", ".ssh/config", 0000, "/.ssh/config"},
        {"a side file without read permission", ".ssh/tidewatch_forwards.json", 0000, "/.ssh/tidewatch_forwards.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        writeStartingFiles(home.sshConfigPath());
        const Disk before = diskOf(home.sshDir());
        const int folderMode = test::fileMode(home.sshDir());
        if (::geteuid() == 0) {
            for (const std::string& path : {home.path(), home.sshDir(), home.sshConfigPath(),
                                            home.file(".ssh/tidewatch_forwards.json"),
                                            home.file(".ssh/config.tidewatch.bak")}) {
                ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0) << path;
            }
        }

        const ChildEnd end = inChild([&]() -> std::string {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                return std::string("cannot become nobody: ") + std::strerror(errno);
            // As the store holds it: read while it could be read.
            SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
            hostNamed(document, "db")->user = "admin";
            if (::chmod(home.file(c.path).c_str(), c.mode) != 0)
                return std::string("chmod: ") + std::strerror(errno);
            std::string said;
            try {
                engine::saveDocument(document, home.sshConfigPath());
                said = "saved";
            } catch (const SSHConfigError& error) {
                said = error.what();
            }
            const int mode = test::fileMode(home.file(c.path));
            ::chmod(home.file(c.path).c_str(), c.path == std::string(".ssh") ? 0700 : 0600);
            if (mode != static_cast<int>(c.mode))
                said += "\nmode became " + std::to_string(mode);
            return said;
        });
        ASSERT_FALSE(end.killed);
        EXPECT_NE(end.said.find(home.file(c.path)), std::string::npos) << end.said;
        EXPECT_NE(end.said.find(std::strerror(EACCES)), std::string::npos) << end.said;
        EXPECT_EQ(end.said.find("mode became"), std::string::npos) << end.said;
        EXPECT_EQ(diskOf(home.sshDir()), before);
        EXPECT_EQ(test::fileMode(home.sshDir()), folderMode);
    }
}
