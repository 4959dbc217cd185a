// The resolver judged by this machine's ssh: every value it shows (host name,
// user, port, identity file, jump host, proxy command, keep-alive, time-out
// and connection sharing) and whether ssh refuses the configuration at all,
// for a table of the cases where the two are easy to get apart and for whole
// generated files. "ssh -G -F file" runs in a network namespace of its own,
// so nothing can resolve or connect.

#include "TidewatchCore/Config/SSHConfigResolver.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "support/NetNamespace.h"
#include "support/TempHome.h"
#include "support/SshJudgedConfigs.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

using namespace tw;

namespace {

using SshView = test::SshEffectiveConfig;

// ssh fills in ControlPath before it prints it: "~" from the account, and
// the tokens the tests use.
std::string expandedControlPath(const std::string& path, const SSHConfigResolver::Resolution& r)
{
    std::string expanded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char token = path[i] == '%' && i + 1 < path.size() ? path[++i] : 0;
        switch (token) {
        case 0:
            if (i == 0 && path[i] == '~')
                expanded += ::getpwuid(::getuid())->pw_dir;
            else
                expanded += path[i];
            break;
        case 'h': expanded += r.hostName.text; break;
        case 'p': expanded += std::to_string(r.portNumber()); break;
        case 'r': expanded += r.user.text; break;
        case 'n': expanded += r.destination; break;
        default: expanded += token;
        }
    }
    return expanded;
}

// What "ssh -G" prints for each value, as the resolution says it; uncertain values are left out.
std::map<std::string, std::string> asSshPrints(const SSHConfigResolver::Resolution& r)
{
    std::map<std::string, std::string> keys;
    auto put = [&](const char* key, const SSHConfigResolver::Value& value, std::string printed) {
        if (!value.uncertain)
            keys[key] = std::move(printed);
    };
    put("hostname", r.hostName, r.hostName.text);
    put("user", r.user, r.user.text);
    put("port", r.port, std::to_string(r.portNumber()));
    put("identityfile", r.identityFile, r.identityFile.isSet ? r.identityFile.text : "~/.ssh/id_rsa");
    put("proxyjump", r.proxyJump, r.proxyJump.text);
    put("proxycommand", r.proxyCommand, r.proxyCommand.text);
    put("serveraliveinterval", r.serverAliveInterval, r.serverAliveInterval.text);
    put("serveralivecountmax", r.serverAliveCountMax, r.serverAliveCountMax.text);
    put("connecttimeout", r.connectTimeout, r.connectTimeout.text.empty() ? "none" : r.connectTimeout.text);
    const std::string& master = r.controlMaster.text;
    put("controlmaster", r.controlMaster, master == "yes" ? "true" : master == "no" ? "false" : master);
    put("controlpath", r.controlPath, r.controlPath.text.empty() ? "" : expandedControlPath(r.controlPath.text, r));
    const std::string& persist = r.controlPersist.text;
    std::string persisted = persist == "true" ? "yes" : persist == "false" ? "no" : persist;
    if (const auto seconds = SSHConfigResolver::timeSeconds(persist))
        persisted = *seconds == 0 ? "yes" : std::to_string(*seconds);
    put("controlpersist", r.controlPersist, persisted);
    return keys;
}

struct Judged {
    std::string path, destination;
    SSHConfigResolver::Resolution ours;
    SshView theirs;
};

// ssh -G for every job, a few at a time.
void judgeAll(std::vector<Judged>& jobs)
{
    test::runFewAtATime(jobs.size(), [&](std::size_t j) {
        jobs[j].theirs = test::sshEffectiveConfig(jobs[j].path, jobs[j].destination);
    });
}

// Whether the two agree on refusing, and on every certain value when ssh accepts; returns how many values were compared.
int expectAgreement(const Judged& job)
{
    EXPECT_EQ(job.ours.refusal.empty(), job.theirs.ok) << "ours: " << job.ours.refusal << "\nssh: " << job.theirs.failure;
    if (!job.theirs.ok || !job.ours.refusal.empty())
        return 0;
    int compared = 0;
    for (const auto& [key, value] : asSshPrints(job.ours)) {
        EXPECT_EQ(job.theirs.first(key), value) << key;
        ++compared;
    }
    return compared;
}

} // namespace

TEST(SSHConfigResolverSsh, AgreesWithSshOnEachCase)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        // Included files ssh can't open, and ones it passes over. Whole paths:
        // ssh takes "~" from the account, not from this test's home.
        const std::string looped = home.file("looped.conf");
        ASSERT_EQ(::symlink(looped.c_str(), looped.c_str()), 0);
        const std::string gone = home.file("gone.conf");
        ASSERT_EQ(::symlink(home.file("nowhere").c_str(), gone.c_str()), 0);
        const std::string folder = home.file("folder.conf");
        ASSERT_TRUE(test::makeDirectories(folder));
        struct Case {
            std::string config;
            const char* destination;
            const char* sshSays; // a line ssh -G prints, or "refused"
        };
        const Case cases[] = {
            {"Include " + looped + "\nHost h1\n Port 2345\n", "h1", "refused"},
            {"Host other\n Include " + looped + "\nHost h1\n Port 2345\n", "h1", "refused"},
            {"Include " + gone + " " + folder + "\nHost h1\n Port 2345\n", "h1", "port 2345"},
            // A negated final still asks for the final pass, where Host lines see the new name.
            {"Host foo\n HostName bar.example\nMatch !final\nHost bar.example\n Port 2222\n", "foo", "port 2222"},
            {"Host foo\n HostName bar.example\nMatch !final\n User first\nMatch all\n", "foo", "user first"},
            // This ssh still takes a ProxyCommand after ProxyJump none.
            {"Host h1\n ProxyJump none\n ProxyCommand nc %h %p\n", "h1", "proxycommand nc %h %p"},
            {"Host h1\n ProxyJump j1\n ProxyCommand nc %h %p\n", "h1", "proxyjump j1"},
            // Only the word none alone means no jump: with a comment after it, it names a host.
            {"Host h1\n ProxyJump none # direct\n", "h1", "proxyjump none"},
            {"Host h1\n ProxyJump NONE\t#x\n", "h1", "proxyjump NONE"},
            {"Host h1\n ProxyJump =none #x\n", "h1", "proxyjump none"},
            {"Host h1\n ProxyJump none#x\n", "h1", "proxyjump none"},
            {"Host h1\n ProxyJump none # direct\n ProxyCommand nc %h %p\n", "h1", "proxyjump none"},
            {"Host h1\n ProxyJump = NONE \t\n ProxyCommand nc %h %p\n", "h1", "proxycommand nc %h %p"},
            // The jump as ssh uses it: the last hop read, an address in brackets, the rest as written.
            {"Host h1\n ProxyJump ssh://u@j1:22\n", "h1", "proxyjump u@j1:22"},
            {"Host h1\n ProxyJump ssh://a%41+b;x=y@J1./\n", "h1", "proxyjump aA b@J1"},
            {"Host h1\n ProxyJump ssh://j0,a@b@j1,ssh://j2:2200\n", "h1", "proxyjump ssh://j0,a@b@j1,j2:2200"},
            {"Host h1\n ProxyJump 10.0.0.1\n", "h1", "proxyjump [10.0.0.1]"},
            {"Host h1\n ProxyJump u@[::1]:0022\n", "h1", "proxyjump u@[::1]:22"},
            {"Host h1\n ProxyJump [j1]:ssh\n", "h1", "proxyjump j1:22"},
            {"Host h1\n ProxyJump j1 j2\n", "h1", "proxyjump j1"},
            {"Host h1\n ProxyJump \"j1 j2\"\n", "h1", "proxyjump \"j1"},
            // A jump ssh can't read refuses the file, wherever the line stands.
            {"Host other\n ProxyJump j1/x\n", "h1", "refused"},
            {"Host h1\n ProxyJump none\n ProxyJump a,,b\n", "h1", "refused"},
            {"Host h1\n ProxyJump ssh://j1/path\n", "h1", "refused"},
            {"Host h1\n ProxyJump ssh://[::1]\n", "h1", "refused"},
            {"Host h1\n ProxyJump ssh://j..1\n", "h1", "refused"},
            {"Host h1\n ProxyJump j1:0\n", "h1", "refused"},
            {"Host h1\n ProxyJump j1:SSH\n", "h1", "refused"},
            {"Host h1\n ProxyJump @j1\n", "h1", "refused"},
            {"Host h1\n ProxyJump #x\n", "h1", "refused"},
            // A jump through the destination itself: same host name, port and user.
            {"Host bastion\n ProxyJump bastion\n", "bastion", "refused"},
            {"Host h1\n HostName Box.Example\n ProxyJump j0,ssh://root@box.example:22\n", "h1", "refused"},
            {"Host h1\n HostName 127.000.000.001\n ProxyJump 127.0.0.1\n", "h1", "refused"},
            {"Host h1\n ProxyJump h1\nMatch final\n HostName other\n", "h1", "refused"},
            {"Host h1\n Port 2222\n ProxyJump h1\n", "h1", "proxyjump h1"},
            {"Host h1\n Port 2222\n ProxyJump h1:2222\n", "h1", "refused"},
            {"Host h1\n User u\n ProxyJump v@h1\n", "h1", "proxyjump v@h1"},
            {"Host h1\n User %u\n ProxyJump root@h1\n", "h1", "proxyjump root@h1"},
            {"Host h1\n ProxyJump H1\n", "h1", "proxyjump H1"},
            {"Host h1\n ProxyJump h1,j1\n", "h1", "proxyjump h1,j1"},
            // Match words: a quote inside a word is dropped, and ends the word.
            {"Match host h\"1\"\n Port 2345\n", "h1", "port 2345"},
            {"Match host h1,\"x y\"\n Port 2345\n", "h1", "port 2345"},
            {"Match host h1 \"#x\"\n Port 2345\n", "h1", "port 2345"},
            {"Match host h'1'\n Port 2345\n", "h1", "port 22"},
            {"Match host=h1\n Port 2345\n", "h1", "port 2345"},
            {"Match host \"h\"1\n", "h1", "refused"},
            {"Match host h'1\n", "h1", "refused"},
            {"Match host h1 user\n", "h1", "refused"},
            {"Match localnetwork 10.0.0.0/8\n", "h1", "refused"},
            {"Match host a user b all\n", "h1", "refused"},
            {"Match host h1 all\n Port 2345\n", "h1", "port 2345"},
            // Unknown keywords, a byte order mark first among them, unless IgnoreUnknown names them in time.
            {"\xEF\xBB\xBFHost h1\n Port 2345\n", "h1", "refused"},
            {"# hosts\n\xEF\xBB\xBF# more\n", "h1", "refused"},
            {"IgnoreUnknown *\n\xEF\xBB\xBFHost h1\n Port 2345\n", "h1", "port 2345"},
            {"Host h1\n UseKeychain yes\n", "h1", "refused"},
            {"Host other\n Foo bar\n", "h1", "refused"},
            {"IgnoreUnknown usekeychain,foo*\nHost *\n UseKeychain yes\n FOOBAR 1\n", "h1", "port 22"},
            {"Host h1\n IgnoreUnknown foo\nHost *\n Foo bar\n", "h1", "port 22"},
            {"Host h1\n IgnoreUnknown foo\nHost *\n Foo bar\n", "h2", "refused"},
            {"Foo bar\nIgnoreUnknown foo\n", "h1", "refused"},
            {"IgnoreUnknown bar\nIgnoreUnknown foo\nFoo x\n", "h1", "refused"},
            {"IgnoreUnknown *,!foo\nFoo bar\n", "h1", "refused"},
            {"IgnoreUnknown foo\nFoo\n", "h1", "refused"},
            {"Host h1\n HostName x\nMatch final\n IgnoreUnknown foo\nHost *\n Foo bar\n", "h1", "refused"},
            {"Host h1\n Protocol 2\n UseRoaming no\n Cipher des\n GSSAPIAuthentication no\n", "h1", "port 22"},
            // %-tokens ssh can't expand in a value it uses.
            {"Host h1\n HostName %p.example\n", "h1", "refused"},
            {"Host h1\n HostName %p.example\n", "h2", "hostname h2"},
            {"Host h1\n HostName a%\n", "h1", "refused"},
            // A "%" makes the name an address to ssh: no lower case.
            {"Host h1\n HostName %h.%%.Example\n", "h1", "hostname h1.%.Example"},
            {"Host h1\n HostName ok\nHost *\n HostName %X\n", "h1", "hostname ok"},
            {"Host h1\n ControlPath /tmp/%f\n", "h1", "refused"},
            {"Host h1\n ControlPath /tmp/a\n ControlPath /tmp/%X\n", "h1", "controlpath /tmp/a"},
            {"Host h1\n ControlMaster no\n ControlPath /tmp/c-%h-%p-%r%%\n", "h1", "controlpath /tmp/c-h1-22-root%"},
            {"Host h1\n IdentityAgent /tmp/%T\n", "h1", "refused"},
            {"Host h1\n IdentityAgent none\n IdentityAgent /tmp/%T\n", "h1", "port 22"},
            {"Host h1\n ForwardAgent yes\n ForwardAgent /tmp/%X\n", "h1", "refused"},
            {"Host h1\n ForwardAgent /tmp/a\n ForwardAgent /tmp/%X\n", "h1", "port 22"},
            {"Host h1\n UserKnownHostsFile /a /tmp/%X\n", "h1", "refused"},
            {"Host h1\n RemoteCommand echo # %X\n", "h1", "refused"},
            {"Host h1\n LocalForward 1234 /tmp/%X\n", "h1", "refused"},
            {"Host h1\n HostName x\nMatch final\n RemoteForward /tmp/%X /tmp/y\n", "h1", "refused"},
            {"Host h1\n ClearAllForwardings yes\n LocalForward 1234 /tmp/%X\n", "h1", "port 22"},
            {"Host h1\n LocalForward 8080 a%X:80\n IdentityFile /k/%X\n ProxyCommand nc %X\n", "h1", "port 22"},
            {"Match host nomatch exec \"echo %X\"\n", "h1", "refused"},
            {"Match host x #exec \"echo %X\"\n", "h1", "port 22"},
            // Address literals as ssh prints them; the final pass sees the rewritten one.
            {"Host h\n HostName 127.000.000.001\n", "h", "hostname 127.0.0.1"},
            {"Host h\n HostName 000.000.000.000\n", "h", "hostname 0.0.0.0"},
            {"Host h\n HostName 0:0:0:0:0:0:0:1\n", "h", "hostname ::1"},
            {"Host h\n HostName 2001:DB8:0:0:1:0:0:1\n", "h", "hostname 2001:db8::1:0:0:1"},
            {"Host h\n HostName FE80::1\n", "h", "hostname FE80::1"},
            {"Host h\n HostName 010.1.1.1\n", "h", "hostname 8.1.1.1"},
            {"Host h\n HostName 1.2.3\n", "h", "hostname 1.2.0.3"},
            {"Host h\n HostName 1.2.3.4.5\n", "h", "hostname 1.2.3.4.5"},
            {"Host h\n HostName ::FFFF:001.002.003.004\n", "h", "hostname ::FFFF:001.002.003.004"},
            {"Host h\n HostName 127.000.000.001\nMatch final host 127.0.0.1\n Port 2345\n", "h", "port 2345"},
            {"Host h\n HostName 127.000.000.001\nMatch host 127.0.0.1\n Port 2345\n", "h", "port 22"},
            // A forward line with a word more or less than its kind takes refuses the file, for every host.
            {"Host h1\n LocalForward 8088 h:88 extra\n", "h2", "refused"},
            {"Host h1\n LocalForward 8088 h:88 \"\"\n", "h1", "refused"},
            {"Host h1\n LocalForward 8088\n", "h1", "refused"},
            {"Host h1\n LocalForward 8088 \"\"\n", "h1", "refused"},
            {"Host h1\n DynamicForward 1080 x\n", "h1", "refused"},
            {"Host h1\n RemoteForward 9000 h:1 x\n", "h1", "refused"},
            {"Host h1\n RemoteForward 9000\n", "h1", "remoteforward 9000 [socks]:0"},
            {"Host h1\n LocalForward 8088 h:88 # a note\n", "h1", "localforward 8088 [h]:88"},
            // An empty argument is no argument.
            {"Host h1\n ControlPath \"\"\n", "h1", "refused"},
            {"Host h1\n HostName \"\"\n", "h1", "refused"},
            {"Include \"\"\n", "h1", "refused"},
            {"Host h1\n ProxyJump \"\"\n", "h1", "proxyjump \"\""},
            // The keep-alive and sharing words as ssh prints them.
            {"Host h1\n ControlMaster True\n ControlPersist 0\n", "h1", "controlpersist yes"},
            {"Host h1\n ConnectTimeout none\n ConnectTimeout 1m\n", "h1", "connecttimeout 60"},
            {"Host h1\n ServerAliveInterval NONE\n", "h1", "refused"},
            // Numbers as strtol reads them.
            {"Host h1\n Port \" 022\"\n", "h1", "port 22"},
            {"Host h1\n Port -0\n", "h1", "refused"},
            {"Host h1\n ServerAliveCountMax \" -0\"\n", "h1", "serveralivecountmax 0"},
            {"Host h1\n ServerAliveInterval \"1m -0\"\n", "h1", "serveraliveinterval 60"},
            {"Host h1\n ServerAliveInterval \"5 \"\n", "h1", "refused"},
            {"Host h1\n ControlPath NONE\n ControlPersist 1w2d\n", "h1", "controlpersist 777600"},
            // Canonicalisation without domains to try looks nothing up: the
            // name stays, and the final pass sees it as it is.
            {"CanonicalizeHostname yes\nHost ci\n User admin\nMatch all\n HostName x.corp.internal\n", "ci",
             "hostname x.corp.internal"},
            {"CanonicalizeHostname yes\nHost ci\nHost *\n HostName %h.corp.internal\n", "ci", "hostname ci.corp.internal"},
            {"CanonicalizeHostname always\nCanonicalDomains none\nHost ci\n ProxyJump j\n", "ci", "hostname ci"},
            {"CanonicalizeHostname yes\nMatch canonical host x.corp\n User canon\nHost ci\n HostName x.corp\n", "ci",
             "user canon"},
            // Domains, but a name a proxy reaches is left to the proxy.
            {"CanonicalizeHostname yes\nCanonicalDomains corp.internal\nHost ci\n ProxyJump j\n", "ci", "hostname ci"},
        };
        std::vector<Judged> jobs;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const std::string path = home.file("case" + std::to_string(i));
            ASSERT_TRUE(test::writeFile(path, cases[i].config));
            jobs.push_back(Judged{path, cases[i].destination, SSHConfigResolver::fromFile(path).resolve(cases[i].destination), {}});
        }
        judgeAll(jobs);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Judged& job = jobs[i];
            SCOPED_TRACE(std::string(cases[i].destination) + " in:\n" + cases[i].config);
            expectAgreement(job);
            const std::string says = cases[i].sshSays;
            if (says == "refused") {
                EXPECT_FALSE(job.theirs.ok);
                continue;
            }
            const std::string key = says.substr(0, says.find(' '));
            const auto found = job.theirs.options.find(key);
            ASSERT_NE(found, job.theirs.options.end()) << job.theirs.failure;
            EXPECT_EQ(key + " " + found->second, says);
        }
    }, test::NetNamespace::Options{200});
}

TEST(SSHConfigResolverSsh, AgreesWithSshOnGeneratedFiles)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        test::SshJudgedGenerator generator(20261217);
        std::vector<Judged> jobs;
        for (int i = 0; i < 100; ++i) {
            const std::string path = home.file("g" + std::to_string(i));
            ASSERT_TRUE(test::writeFile(path, generator.next()));
            const SSHConfigResolver resolver = SSHConfigResolver::fromFile(path);
            for (const char* destination : {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "box.example", "127.0.0.1"})
                jobs.push_back(Judged{path, destination, resolver.resolve(destination), {}});
        }
        judgeAll(jobs);
        int compared = 0, refused = 0, accepted = 0;
        for (const Judged& job : jobs) {
            SCOPED_TRACE(job.destination + " in " + job.path + ":\n" + test::readFile(job.path).value_or(""));
            compared += expectAgreement(job);
            ++(job.theirs.ok ? accepted : refused);
        }
        // Both sides of every question were met.
        EXPECT_GT(compared, 2000);
        EXPECT_GT(refused, 20);
        EXPECT_GT(accepted, 200);
    }, test::NetNamespace::Options{280});
}
