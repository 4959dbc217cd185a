// One check of host data: what the writer refuses for any host, what a save
// by the user refuses on top, which typed values come back from the lines a
// save writes (judged by the program's reader and by this machine's ssh), and
// what a tailnet peer may offer as an address or a DNS name.

#include "TidewatchCore/Config/HostValidation.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tw;
namespace engine = tw::SSHConfigEngine;

// A host that passes every check; each case below changes one thing in a fresh copy of it, so a
// refusal can only come from that change.
SSHHostConfig goodHost()
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"box"};
    host.hostName = "10.0.0.2";
    host.user = "deploy";
    host.port = 22;
    return host;
}

// Every case whose writer refuses is refused by the save too, while the escape and leading-dash
// aliases are refused only by the save. The writer's checks are therefore a subset of the save's.
TEST(HostValidation, TheWriterAndTheUsersSaveShareOneSetOfChecks)
{
    // A case names the change, whether writeProblem and validateHost each report a problem, and a
    // fragment the save's reason must contain.
    struct Case {
        const char* what;
        std::function<void(SSHHostConfig&)> change;
        bool writerRefuses;
        bool saveRefuses;
        const char* reasonPart;
    };
    // The disabled forward with a blank in its address passes both checks, while the enabled one
    // does not. A switched-off rule writes no line, so its address is never judged.
    const Case cases[] = {
        {"nothing wrong", [](SSHHostConfig&) {}, false, false, ""},
        {"line break in the host name", [](SSHHostConfig& h) { h.hostName = "a\nProxyCommand x"; }, true, true, "控制字符"},
        {"NUL in the user", [](SSHHostConfig& h) { h.user = std::string("a\0b", 3); }, true, true, "控制字符"},
        {"escape in the alias", [](SSHHostConfig& h) { h.aliases = {"pc\x1b[31m"}; }, false, true, "控制字符"},
        {"alias like an option", [](SSHHostConfig& h) { h.aliases = {"-oProxyCommand=x"}; }, false, true, "\"-\""},
        {"no Host pattern", [](SSHHostConfig& h) { h.aliases = {}; h.hostName = " "; }, true, true, "Host 行"},
        {"port 0", [](SSHHostConfig& h) { h.port = 0; }, true, true, "65535"},
        {"port 65536", [](SSHHostConfig& h) { h.port = 65536; }, true, true, "65535"},
        {"blank in an enabled forward's address", [](SSHHostConfig& h) {
             // Port 8080 to "web host":80, whose blank would split the written forward line into
             // extra words.
             PortForwardRule rule;
             rule.localPort = 8080;
             rule.remoteHost = "web host";
             rule.remotePort = 80;
             rule.isEnabled = true;
             h.portForwards = {rule};
         }, true, true, "空白字符"},
        {"blank in a disabled forward's address", [](SSHHostConfig& h) {
             PortForwardRule rule;
             rule.localPort = 8080;
             rule.remoteHost = "web host";
             rule.remotePort = 80;
             rule.isEnabled = false;
             // The same rule as above with isEnabled false.
             h.portForwards = {rule};
         }, false, false, ""},
        {"directive key with a blank", [](SSHHostConfig& h) { h.extraDirectives = {{"Proxy Command", "x"}}; }, true, true,
         "指令名无效"},
        {"empty directive key", [](SSHHostConfig& h) { h.extraDirectives = {{"", "x"}}; }, true, true, "指令名无效"},
        {"tab in a directive value", [](SSHHostConfig& h) { h.extraDirectives = {{"SendEnv", "A\tB"}}; }, false, false,
         ""},
    };
    // Each case starts from its own goodHost, so changes never leak between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SSHHostConfig host = goodHost();
        c.change(host);
        // Only the yes/no of the writer is compared here; its reason text is not.
        EXPECT_EQ(HostValidation::writeProblem(host).has_value(), c.writerRefuses);
        const auto problem = HostValidation::validateHost(host);
        ASSERT_EQ(problem.has_value(), c.saveRefuses);
        // The reason fragment is looked up only when the save refuses. The passing cases carry an
        // empty fragment that is never used.
        if (problem) {
            EXPECT_NE(problem->find(c.reasonPart), std::string::npos) << *problem;
        }
    }
}

// --- Typed values -------------------------------------------------------------------------------

PortForwardRule localRule(std::string bind, std::int64_t port, std::string target, std::int64_t targetPort)
{
    // An enabled local forward labelled "rule", with a fresh id, built positionally in the same
    // order as the parameters.
    return PortForwardRule{Uuid::generate(), PortForwardKind::local, std::move(bind), port, std::move(target), targetPort,
                           "rule", true};
}

// Each value typed into a new host, what the save makes of it, and what ssh
// makes of the line the writer would write for it unchecked.
TEST(HostValidation, ATypedValueIsWrittenOnlyWhenItComesBackAsTyped)
{
    // sshPrints empty means ssh -G refuses the file, except for the control path case, which is
    // checked separately. refusedNaming empty means the save must take the value and the reader
    // must give it back unchanged.
    struct Case {
        const char* what;
        std::function<void(SSHHostConfig&)> type;
        const char* sshKey;                    // what ssh -G prints the value under
        std::optional<std::string> sshPrints; // what it prints for the unchecked line; none: it refuses the file
        const char* refusedNaming;            // the field the refusal names; null when the save takes the value
    };
    using Rule = PortForwardRule;
    // Turns a rule into a setter that replaces the host's forwards with that one rule. The rule is
    // captured by value, so each case keeps its own copy.
    auto forward = [](Rule rule) { return [rule](SSHHostConfig& h) { h.portForwards = {rule}; }; };
    // Some refused cases still have ssh reading a value, such as "= in a target" printing
    // [a=b]:80. The save refuses them because the program's reader would not give back what was
    // typed. The persist "10m" case shows ssh printing seconds: 10 minutes becomes 600.
    const Case cases[] = {
        // Taken: the reader gives the value back and ssh reads the same.
        {"a tailnet name", [](SSHHostConfig& h) { h.hostName = "web.tail1234.ts.net"; }, "hostname", "web.tail1234.ts.net", nullptr},
        {"an IPv6 host name", [](SSHHostConfig& h) { h.hostName = "fd7a:115c:a1e0::5"; }, "hostname", "fd7a:115c:a1e0::5", nullptr},
        {"a %h token", [](SSHHostConfig& h) { h.hostName = "%h.example"; }, "hostname", "box.example", nullptr},
        {"a Windows account with a blank", [](SSHHostConfig& h) { h.user = "John Smith"; }, "user", "John Smith", nullptr},
        {"a domain account", [](SSHHostConfig& h) { h.user = "CORP\\admin"; }, "user", "CORP\\admin", nullptr},
        {"a key path with a blank", [](SSHHostConfig& h) { h.identityFile = "/keys/My Keys/id_ed25519"; }, "identityfile",
         "/keys/My Keys/id_ed25519", nullptr},
        {"a persist time", [](SSHHostConfig& h) { h.controlPersist = "10m"; }, "controlpersist", "600", nullptr},
        {"persist for ever", [](SSHHostConfig& h) { h.controlPersist = "yes"; }, "controlpersist", "yes", nullptr},
        {"a socket path with a blank", [](SSHHostConfig& h) { h.controlPath = "/tmp/cm dir/%C"; }, "controlpath",
         std::nullopt, nullptr}, // ssh prints the path filled in; checked below
        {"a chain of jump hosts", [](SSHHostConfig& h) { h.proxyJump = "u@jump:2222,gate"; }, "proxyjump", "u@jump:2222,gate",
         nullptr},
        {"a bare IPv6 target", forward(localRule("", 8080, "::1", 80)), "localforward", "[127.0.0.1]:8080 [::1]:80", nullptr},
        {"a bracketed IPv6 target", forward(localRule("", 8080, "[::1]", 80)), "localforward", "[127.0.0.1]:8080 [::1]:80",
         nullptr},
        {"a bare IPv6 bind address", forward(localRule("::1", 8080, "localhost", 80)), "localforward",
         "[::1]:8080 [localhost]:80", nullptr},
        {"any address", forward(localRule("*", 8080, "web", 80)), "localforward", "[*]:8080 [web]:80", nullptr},
        {"a target that is no shell word", forward(localRule("", 8080, "$(id)", 80)), "localforward",
         "[127.0.0.1]:8080 [$(id)]:80", nullptr}, // it goes to the server as a name, never through a shell
        {"a SOCKS proxy", forward(Rule{Uuid::generate(), PortForwardKind::dynamic, "", 1080, "", 0, "s", true}),
         "dynamicforward", "[127.0.0.1]:1080", nullptr},

        // Refused, naming the field.
        {"a quote after the bind address", forward(localRule("127.0.0.1\"", 8080, "localhost", 80)), "localforward",
         std::nullopt, "绑定地址"},
        {"a quote after the target", forward(localRule("", 8080, "localhost\"", 80)), "localforward", std::nullopt, "目标主机"},
        {"a comment mark for a target", forward(localRule("", 8080, "#web", 80)), "localforward", std::nullopt, "目标主机"},
        {"= in a target", forward(localRule("", 8080, "a=b", 80)), "localforward", "[127.0.0.1]:8080 [a=b]:80", "目标主机"},
        {"a bracket inside a target", forward(localRule("", 8080, "[a]b", 80)), "localforward", std::nullopt, "目标主机"},
        {"a bracket after a target", forward(localRule("", 8080, "a]", 80)), "localforward", "[127.0.0.1]:8080 [a]]:80",
         "目标主机"}, // the reader would take the bracket off
        {"an empty target", forward(localRule("", 8080, "", 80)), "localforward", "[127.0.0.1]:8080 []:80", "目标主机"},
        {"a port past 65535", forward(localRule("", 70000, "web", 80)), "localforward", std::nullopt, "本机端口"},
        {"a host name with an option after it", [](SSHHostConfig& h) { h.hostName = "1.2.3.4 ProxyCommand=x"; }, "hostname",
         "1.2.3.4 proxycommand=x", "HostName"},
        {"a host name in quotes", [](SSHHostConfig& h) { h.hostName = "\"web\""; }, "hostname", "\"web\"", "HostName"},
        {"a host name ssh can't fill in", [](SSHHostConfig& h) { h.hostName = "web%q"; }, "hostname", std::nullopt, "HostName"},
        {"persist \"=yes\"", [](SSHHostConfig& h) { h.controlPersist = "\"=yes\""; }, "controlpersist", std::nullopt,
         "ControlPersist"},
        {"persist =yes", [](SSHHostConfig& h) { h.controlPersist = "=yes"; }, "controlpersist", std::nullopt, "ControlPersist"},
        {"persist in two words", [](SSHHostConfig& h) { h.controlPersist = "10 m"; }, "controlpersist", std::nullopt,
         "ControlPersist"},
        {"persist no time", [](SSHHostConfig& h) { h.controlPersist = "forever"; }, "controlpersist", std::nullopt,
         "ControlPersist"},
        {"a jump host in quotes", [](SSHHostConfig& h) { h.proxyJump = "\"gate\""; }, "proxyjump", "\"\\\"gate\\\"\"",
         "ProxyJump"}, // written in quotes, which ssh keeps
        {"a jump host with a comment mark", [](SSHHostConfig& h) { h.proxyJump = "gate#2"; }, "proxyjump", "gate", "ProxyJump"},
        {"two jump hosts parted by a blank", [](SSHHostConfig& h) { h.proxyJump = "gate other"; }, "proxyjump", "\"gate",
         "ProxyJump"},
        {"a jump host with a backslash", [](SSHHostConfig& h) { h.proxyJump = "gate\\2"; }, "proxyjump", "\"gate\\\\2\"",
         "ProxyJump"}, // written in quotes, which ssh keeps
    };

    // One temporary home holds all the files, one per case, named by the case's index.
    test::TempHome home;
    // Holds the host as typed, the file written for it and what ssh later reports for that file.
    struct Job {
        SSHHostConfig host;
        std::string path;
        test::SshEffectiveConfig ssh;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SSHHostConfig host{Uuid::generate(), {"box"}, "10.0.0.2", "", 22, "", 30, 3, 6, true, "~/.ssh/cm-%C", "10m", "",
                           {}, {}, {}, false};
        cases[i].type(host);
        const std::string path = home.file("typed-" + std::to_string(i) + ".conf");
        // serializeHost writes the block without running the checks, so ssh sees exactly the line
        // a save would write if nothing stopped it.
        test::writeFile(path, engine::serializeHost(host) + "\n");
        jobs.push_back({host, path, {}});
    }
    // The ssh readings run through runFewAtATime, and each call writes only its own jobs[i]. Their
    // results are therefore complete before the second loop reads them.
    test::runFewAtATime(jobs.size(), [&](std::size_t i) { jobs[i].ssh = test::sshEffectiveConfig(jobs[i].path, "box"); });

    // Comparison happens only after every ssh reading is in.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Job& job = jobs[i];
        // The trace carries the file's text, so a failure shows the very lines ssh read.
        SCOPED_TRACE(std::string(c.what) + "\n" + *test::readFile(job.path));
        const auto problem = HostValidation::writeProblem(job.host);
        // The writer's own entry check says the same.
        EXPECT_EQ(engine::unwritableReason(SSHConfigDocument{{}, {SSHConfigEntry::host(job.host)}}), problem);
        // ssh expands %C in the control path into a value that varies, so only the directory
        // prefix with its blank is checked.
        const bool cPath = std::string(c.sshKey) == "controlpath";
        if (cPath) {
            ASSERT_TRUE(job.ssh.ok) << job.ssh.failure;
            EXPECT_NE(job.ssh.first("controlpath").find("/tmp/cm dir/"), std::string::npos) << job.ssh.first("controlpath");
        } else if (c.sshPrints) {
            ASSERT_TRUE(job.ssh.ok) << job.ssh.failure;
            EXPECT_EQ(job.ssh.first(c.sshKey), *c.sshPrints);
        } else {
            // Here ssh must reject the file. If it did not, the message shows what it read.
            EXPECT_FALSE(job.ssh.ok) << "ssh took it: " << job.ssh.first(c.sshKey);
        }
        // An accepted value must survive a write and a reread through the program's own reader.
        if (!c.refusedNaming) {
            EXPECT_FALSE(problem) << *problem;
            // The reader gives back what was typed.
            const auto reread = engine::parse(engine::serializeHost(job.host) + "\n").hosts();
            ASSERT_EQ(reread.size(), 1u);
            EXPECT_EQ(reread[0].hostName, job.host.hostName);
            EXPECT_EQ(reread[0].user, job.host.user);
            EXPECT_EQ(reread[0].identityFile, job.host.identityFile);
            EXPECT_EQ(reread[0].controlPath, job.host.controlPath);
            EXPECT_EQ(reread[0].controlPersist, job.host.controlPersist);
            EXPECT_EQ(reread[0].proxyJump, job.host.proxyJump);
            ASSERT_EQ(reread[0].portForwards.size(), job.host.portForwards.size());
            // Forwards are compared by the line each rule writes, via configLine, rather than
            // field by field.
            for (std::size_t r = 0; r < reread[0].portForwards.size(); ++r)
                EXPECT_EQ(reread[0].portForwards[r].configLine(), job.host.portForwards[r].configLine());
            // The reread block has no extra directives, so no typed value turned into a directive
            // of its own.
            EXPECT_TRUE(reread[0].extraDirectives.empty());
            continue;
        }
        // A refused value must yield a one-line reason that begins with the host's name, "主机 box
        // 的", and names the field in question.
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->rfind("主机 box 的", 0), 0u) << *problem;
        EXPECT_NE(problem->find(c.refusedNaming), std::string::npos) << *problem;
        EXPECT_EQ(problem->find('\n'), std::string::npos) << *problem;
    }
}

// A block read from the file is judged by the lines a save writes into it:
// a value it keeps as it stands is no reason to refuse the save of another.
TEST(HostValidation, OnlyWhatASaveWritesAnewIsJudged)
{
    // This block already holds a ControlPersist "=yes" and a forward, as read from a file. If
    // typed, "=yes" would be refused, as in the typed-values cases above.
    const auto hosts = engine::parse("Host box\n    HostName 10.0.0.2\n    ControlMaster auto\n"
                                     "    ControlPersist \"=yes\"\n    LocalForward 8080 web:80\n").hosts();
    ASSERT_EQ(hosts.size(), 1u);
    SSHHostConfig host = hosts[0];
    // Neither the block as read nor the block with a new user is refused, because the kept
    // ControlPersist line is not written anew.
    EXPECT_FALSE(HostValidation::writeProblem(host));
    host.user = "deploy";
    EXPECT_FALSE(HostValidation::writeProblem(host));

    // Once ControlPersist is retyped, even to "=no", it is written anew and so it is judged.
    SSHHostConfig retyped = host;
    retyped.controlPersist = "=no";
    const auto persist = HostValidation::writeProblem(retyped);
    ASSERT_TRUE(persist);
    EXPECT_NE(persist->find("ControlPersist"), std::string::npos) << *persist;

    // A rule added beside the ones the block holds; an existing one changed.
    SSHHostConfig added = host;
    // An added rule with a quote after its target is refused, and the reason names that rule by
    // its local port, ":9090".
    added.portForwards.push_back(localRule("", 9090, "db\"", 5432));
    const auto addedProblem = HostValidation::writeProblem(added);
    ASSERT_TRUE(addedProblem);
    EXPECT_NE(addedProblem->find("端口转发 -L :9090 的目标主机"), std::string::npos) << *addedProblem;
    SSHHostConfig changed = host;
    // Changing a rule the block already held makes it a new line, so its target "web#2" is judged
    // too.
    changed.portForwards[0].remoteHost = "web#2";
    EXPECT_TRUE(HostValidation::writeProblem(changed));
    // Switched off, a rule writes no line at all.
    changed.portForwards[0].isEnabled = false;
    // With the rule disabled, the bad target writes no line and the save is no longer refused.
    EXPECT_FALSE(HostValidation::writeProblem(changed));
}

// --- Peers --------------------------------------------------------------------------------------

TEST(HostValidation, APeerOffersOnlyAddressesAndHostNames)
{
    // A case holds the peer's addresses, its DNS name and a fragment of the expected reason.
    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        std::string dnsName;
        const char* refusal; // a part of the reason; null when the peer may be imported
    };
    // A single bad entry refuses the whole peer, as in "a good address, then a bad one". The
    // 64-byte label is refused where 63 bytes passes, as checked after the loop.
    const Case cases[] = {
        {"IPv4 and IPv6", {"100.64.0.5", "fd7a:115c:a1e0::5"}, "nas.tail1234.ts.net", nullptr},
        {"IPv6 only", {"fd7a:115c:a1e0::6"}, "v6.tail1234.ts.net", nullptr},
        {"an IPv4-mapped IPv6 address", {"::ffff:100.64.0.9"}, "", nullptr},
        {"no address, a DNS name", {}, "web.tail1234.ts.net", nullptr},
        {"a DNS name with its final dot", {"100.64.0.5"}, "web.tail1234.ts.net.", nullptr},
        {"an international name in its DNS form", {"100.64.0.5"}, "xn--bcher-kva.example", nullptr},
        {"a command for an address", {"`touch /tmp/x`"}, "", "不是 IP 地址"},
        {"an address with an option after it", {"1.2.3.4 ProxyCommand=x"}, "", "不是 IP 地址"},
        {"a good address, then a bad one", {"100.64.0.5", "$(id)"}, "", "不是 IP 地址"},
        {"an address with a zone", {"fe80::1%eth0"}, "", "不是 IP 地址"},
        {"an address in brackets", {"[fd7a::5]"}, "", "不是 IP 地址"},
        {"an address with a port", {"100.64.0.5:22"}, "", "不是 IP 地址"},
        {"leading zeros", {"100.064.0.5"}, "", "不是 IP 地址"},
        {"three parts", {"100.64.5"}, "", "不是 IP 地址"},
        {"an empty address", {""}, "", "不是 IP 地址"},
        {"a command in the DNS name", {}, "web.$(id).t.ts.net", "不是有效的主机名"},
        {"a blank in the DNS name", {"100.64.0.5"}, "web .ts.net", "不是有效的主机名"},
        {"an empty label", {"100.64.0.5"}, "web..ts.net", "不是有效的主机名"},
        {"a hyphen at a label's start", {"100.64.0.5"}, "-oProxyCommand.ts.net", "不是有效的主机名"},
        {"an underscore", {"100.64.0.5"}, "web_1.ts.net", "不是有效的主机名"},
        {"a letter outside ASCII", {"100.64.0.5"}, "büro.ts.net", "不是有效的主机名"},
        {"a label of 64 bytes", {"100.64.0.5"}, std::string(64, 'a') + ".ts.net", "不是有效的主机名"},
        {"nothing to connect to", {}, "", "既没有 Tailscale 地址也没有 DNS 名称"},
    };
    // Each peer is named box with id n1, so every refusal begins with the same prefix checked
    // below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TailscalePeer peer;
        peer.id = "n1";
        peer.hostName = "box";
        peer.dnsName = c.dnsName;
        peer.tailscaleIPs = c.addresses;
        const auto problem = HostValidation::peerImportProblem(peer);
        // An accepted peer must produce no problem at all; the message prints the reason when one
        // is found.
        if (!c.refusal) {
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.refusal), std::string::npos) << *problem;
        EXPECT_EQ(problem->rfind("节点「box」", 0), 0u) << *problem;
        // The address check alone, for the views that fill a host name from a peer.
        EXPECT_EQ(HostValidation::peerAddressProblem(peer).has_value(), std::string(c.refusal) == "不是 IP 地址");
    }
    // Two 63-byte labels and a dot make 127 bytes, which is still a valid name.
    EXPECT_TRUE(HostValidation::isDNSHostName(std::string(63, 'a') + "." + std::string(63, 'b')));
    const std::string label(63, 'a');
    // Four 63-byte labels and three dots make 255 bytes, which is refused even though each label
    // is within its own limit.
    EXPECT_FALSE(HostValidation::isDNSHostName(label + "." + label + "." + label + "." + label)); // 255 bytes
}

} // namespace
