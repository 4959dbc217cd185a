/*
 * Tests the values the model types derive from their fields: host names and titles, entry
 * filtering and equality that includes the id. It covers the ssh flag, config line, display flow
 * and browser URL of each forward rule kind. It also covers Tailscale path modes and peer names,
 * network summaries and health, enum texts, raw values and case order, and generated UUIDs.
 * makeHost and makeRule vary only the fields a test looks at and fill the rest with fixed values.
 */
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Model/Uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>

using namespace tw;

namespace {

// Only aliases and hostName vary; the other fields are fixed, with the port at 22 and everything
// else empty or false.
SSHHostConfig makeHost(std::vector<std::string> aliases, std::string hostName)
{
    return SSHHostConfig{Uuid::generate(), std::move(aliases), std::move(hostName), "", 22, "", 30, 3, 8, false, "", "",
                         "", {}, {}, {}, false};
}

// Fresh id each call, empty label, enabled.
PortForwardRule makeRule(PortForwardKind kind, std::string bind, std::int64_t localPort, std::string remoteHost,
                         std::int64_t remotePort)
{
    return PortForwardRule{Uuid::generate(), kind, std::move(bind), localPort, std::move(remoteHost), remotePort, "",
                           true};
}

} // namespace

TEST(SSHHostConfigTest, DerivedNames)
{
    struct Case {
        std::vector<std::string> aliases;
        std::string hostName;
        std::string primary, target, title, joined;
    };
    const Case cases[] = {
        {{}, "", "", "", "", ""},
        {{"box"}, "", "box", "box", "box", "box"},
        {{}, "10.0.0.9", "10.0.0.9", "10.0.0.9", "10.0.0.9", ""},
        {{"gpu", "gpu-lan", "gpu-ts"}, "10.0.0.5", "gpu", "10.0.0.5", "gpu (gpu-lan, gpu-ts)", "gpu gpu-lan gpu-ts"},
    };
    for (const Case& c : cases) {
        const SSHHostConfig host = makeHost(c.aliases, c.hostName);
        // The cases have no names, so failures are labelled by the joined aliases and hostName.
        SCOPED_TRACE(c.joined + "|" + c.hostName);
        EXPECT_EQ(host.primaryAlias(), c.primary);
        EXPECT_EQ(host.effectiveTargetHost(), c.target);
        EXPECT_EQ(host.displayTitle(), c.title);
        EXPECT_EQ(host.aliasesJoined(), c.joined);
    }
}

// A copy differing only in its id compares unequal, and so do documents holding those hosts.
TEST(SSHHostConfigTest, EqualityIncludesId)
{
    const SSHHostConfig a = makeHost({"box"}, "h");
    SSHHostConfig b = a;
    EXPECT_EQ(a, b);
    b.id = Uuid::generate();
    EXPECT_NE(a, b);
    SSHConfigDocument docA{{"# top"}, {SSHConfigEntry::host(a)}};
    SSHConfigDocument docB{{"# top"}, {SSHConfigEntry::host(b)}};
    EXPECT_NE(docA, docB);
}

// hosts() keeps host entries in document order and skips raw blocks; an empty document gives an
// empty list.
TEST(SSHConfigDocumentTest, HostsSkipRawBlocks)
{
    const SSHHostConfig a = makeHost({"a"}, "");
    const SSHHostConfig b = makeHost({"b"}, "");
    const SSHConfigDocument doc{{}, {SSHConfigEntry::host(a), SSHConfigEntry::rawBlock({"Match all"}),
                                     SSHConfigEntry::host(b)}};
    const auto hosts = doc.hosts();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0], a);
    EXPECT_EQ(hosts[1], b);
    EXPECT_TRUE(SSHConfigDocument{}.hosts().empty());
}

TEST(PortForwardRuleTest, Renderings)
{
    struct Case {
        PortForwardRule rule;
        std::string flag, argument, configLine, flow;
        bool browsable;
    };
    const Case cases[] = {
        {makeRule(PortForwardKind::local, "", 8888, "127.0.0.1", 8888), "-L", "8888:127.0.0.1:8888",
         "    LocalForward 127.0.0.1:8888 127.0.0.1:8888", "本机 :8888 → 远端 127.0.0.1:8888", true},
        {makeRule(PortForwardKind::local, "0.0.0.0", 8888, "127.0.0.1", 8888), "-L", "0.0.0.0:8888:127.0.0.1:8888",
         "    LocalForward 0.0.0.0:8888 127.0.0.1:8888", "本机 :8888 → 远端 127.0.0.1:8888", true},
        {makeRule(PortForwardKind::local, "localhost", 8888, "127.0.0.1", 8888), "-L",
         "localhost:8888:127.0.0.1:8888", "    LocalForward 127.0.0.1:8888 127.0.0.1:8888",
         "本机 :8888 → 远端 127.0.0.1:8888", true},
        {makeRule(PortForwardKind::local, "LOCALHOST", 8080, "web", 80), "-L", "LOCALHOST:8080:web:80",
         "    LocalForward LOCALHOST:8080 web:80", "本机 :8080 → 远端 web:80", true},
        {makeRule(PortForwardKind::remote, "", 8080, "127.0.0.1", 9000), "-R", "9000:127.0.0.1:8080",
         "    RemoteForward 127.0.0.1:9000 127.0.0.1:8080", "远端 :9000 → 本机 127.0.0.1:8080", false},
        {makeRule(PortForwardKind::dynamic, "", 1080, "ignored", 77), "-D", "1080",
         "    DynamicForward 127.0.0.1:1080", "本机 SOCKS5 :1080", false},
        {makeRule(PortForwardKind::local, "", 2222, "127.0.0.1", 22), "-L", "2222:127.0.0.1:22",
         "    LocalForward 127.0.0.1:2222 127.0.0.1:22", "本机 :2222 → 远端 127.0.0.1:22", false},
        {makeRule(PortForwardKind::local, "", 13389, "127.0.0.1", 3389), "-L", "13389:127.0.0.1:3389",
         "    LocalForward 127.0.0.1:13389 127.0.0.1:3389", "本机 :13389 → 远端 127.0.0.1:3389", false},
        // IPv6 literals keep their brackets, or ssh reads the colons as separators.
        {makeRule(PortForwardKind::local, "", 8080, "::1", 80), "-L", "8080:[::1]:80",
         "    LocalForward 127.0.0.1:8080 [::1]:80", "本机 :8080 → 远端 ::1:80", true},
        {makeRule(PortForwardKind::local, "::1", 8080, "[::1]", 80), "-L", "[::1]:8080:[::1]:80",
         "    LocalForward [::1]:8080 [::1]:80", "本机 :8080 → 远端 [::1]:80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configLine);
        const auto pair = c.rule.sshFlagPair();
        EXPECT_EQ(pair[0], c.flag);
        EXPECT_EQ(pair[1], c.argument);
        EXPECT_EQ(c.rule.configLine(), c.configLine);
        EXPECT_EQ(c.rule.displayFlow(), c.flow);
        EXPECT_EQ(c.rule.isHTTPBrowsable(), c.browsable);
        if (c.browsable)
            EXPECT_EQ(c.rule.localBrowserURL(), "http://127.0.0.1:" + std::to_string(c.rule.localPort));
        else
            EXPECT_FALSE(c.rule.localBrowserURL());
    }
}

// Another thread calls presets() at the same time as this one. Equal results, ids included, show
// that both got the same list. A later call must return it again.
TEST(PortForwardRuleTest, PresetsAreBuiltOnceWithStableIds)
{
    std::vector<PortForwardRule> fromThread;
    // The thread writes fromThread, and it is only read after join, so no lock is needed.
    std::thread other([&] { fromThread = PortForwardRule::presets(); });
    const auto first = PortForwardRule::presets();
    other.join();
    EXPECT_EQ(first, fromThread);
    EXPECT_EQ(PortForwardRule::presets(), first);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0].label, "Ollama 大模型 API");
    EXPECT_EQ(first[5].label, "Windows RDP 远程桌面");
    EXPECT_EQ(first[5].localPort, 13389);
    EXPECT_FALSE(first[5].isHTTPBrowsable());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(first[static_cast<std::size_t>(i)].isHTTPBrowsable());
}

// enumFromRaw takes the case name and is case-sensitive, so "Remote" gives nothing.
TEST(PortForwardKindTest, TextsAndRawValues)
{
    EXPECT_EQ(displayName(PortForwardKind::local), "本地映射 (-L)");
    EXPECT_EQ(displayName(PortForwardKind::remote), "远程暴露 (-R)");
    EXPECT_EQ(displayName(PortForwardKind::dynamic), "SOCKS5 代理 (-D)");
    EXPECT_EQ(configDirective(PortForwardKind::dynamic), "DynamicForward");
    EXPECT_EQ(shortBadge(PortForwardKind::remote), "-R");
    EXPECT_EQ(enumFromRaw<PortForwardKind>("remote"), PortForwardKind::remote);
    EXPECT_FALSE(enumFromRaw<PortForwardKind>("Remote"));
    const auto cases = allCases<PortForwardKind>();
    EXPECT_EQ(cases[0], PortForwardKind::local);
    EXPECT_EQ(cases[2], PortForwardKind::dynamic);
}

// Offline whenever the peer is not online. Online with a current address means direct P2P. With no
// address and a relay set, traffic in either direction or an active flag means DERP relay, and
// otherwise the peer is idle. An empty relay stays idle even with traffic. Negative counters count
// as no traffic.
TEST(TailscalePeerTest, PathMode)
{
    struct Case {
        bool online, active;
        std::string curAddr, relay;
        std::int64_t rx, tx;
        TailscalePathMode expected;
    };
    const Case cases[] = {
        {false, true, "1.2.3.4:41641", "fra", 5, 5, TailscalePathMode::offline},
        {true, false, "1.2.3.4:41641", "fra", 0, 0, TailscalePathMode::directP2P},
        {true, false, "", "fra", 0, 0, TailscalePathMode::idleOnline},
        {true, false, "", "fra", 1, 0, TailscalePathMode::derpRelay},
        {true, false, "", "fra", 0, 1, TailscalePathMode::derpRelay},
        {true, true, "", "fra", 0, 0, TailscalePathMode::derpRelay},
        {true, true, "", "", 10, 10, TailscalePathMode::idleOnline},
        {true, false, "", "fra", -5, -1, TailscalePathMode::idleOnline},
    };
    for (const Case& c : cases) {
        TailscalePeer peer{"n1", "host", "", "linux", {}, c.online, c.active, c.curAddr, c.relay, c.rx, c.tx};
        EXPECT_EQ(peer.pathMode(), c.expected) << c.online << c.active << c.curAddr << c.relay << c.rx << c.tx;
    }
    EXPECT_EQ(badgeText(TailscalePathMode::offline), "Tailscale 离线");
    EXPECT_EQ(badgeText(TailscalePathMode::notInTailnet), "非 Tailscale 节点");
}

// shortDNSName takes the first non-empty label and falls back to the host name when every label is
// empty, as with "...". ipv4 prefers an IPv4 address, else the first address, else empty.
// isWindows ignores case.
TEST(TailscalePeerTest, NamesAndAddresses)
{
    struct NameCase {
        std::string dnsName, expected;
    };
    for (const NameCase& c : {NameCase{"gpu.lab.", "gpu"}, NameCase{".gpu.lab", "gpu"}, NameCase{"gpu", "gpu"},
                              NameCase{"", "fallback"}, NameCase{"...", "fallback"}}) {
        TailscalePeer peer{"n", "fallback", c.dnsName, "", {}, true, false, "", "", 0, 0};
        EXPECT_EQ(peer.shortDNSName(), c.expected) << c.dnsName;
    }
    struct AddressCase {
        std::vector<std::string> ips;
        std::string expected;
    };
    for (const AddressCase& c : {AddressCase{{"fd7a::1", "100.64.0.5"}, "100.64.0.5"},
                                 AddressCase{{"fd7a::1"}, "fd7a::1"}, AddressCase{{}, ""}}) {
        TailscalePeer peer{"n", "h", "", "", c.ips, true, false, "", "", 0, 0};
        EXPECT_EQ(peer.ipv4(), c.expected);
    }
    for (const auto& [os, windows] : {std::pair{"Windows", true}, {"windows", true}, {"linux", false},
                                       {"macOS", false}}) {
        TailscalePeer peer{"n", "h", "", os, {}, true, false, "", "", 0, 0};
        EXPECT_EQ(peer.isWindows(), windows) << os;
    }
}

// The 5 ms pause means a value stamped at each call would differ. Equality shows that the same
// stored value comes back.
TEST(TailscaleSnapshotTest, EmptyValuesAreBuiltOnce)
{
    const TailscaleSnapshot first = TailscaleSnapshot::empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(TailscaleSnapshot::empty(), first);
    EXPECT_EQ(first.backendState, "Unknown");
    EXPECT_FALSE(first.cliInstalled);
    EXPECT_EQ(TailscaleNetworkSnapshot::empty(), TailscaleNetworkSnapshot::empty());
    EXPECT_EQ(TailscaleNetworkSnapshot::empty().summary(), "等待网络检查");
}

TEST(TailscaleNetworkSnapshotTest, SummaryAndHealth)
{
    // Only the fields under test vary; the fifth field stays false, the seventh stays unset, and
    // the time is the default Date.
    auto make = [](bool available, bool udp, bool ipv4, bool ipv6, bool portal, std::optional<std::int64_t> nearest,
                   std::optional<double> latency, std::optional<std::string> error) {
        return TailscaleNetworkSnapshot{available, udp, ipv4, ipv6, false, portal, std::nullopt, nearest, latency,
                                        Date{}, error};
    };
    struct Case {
        TailscaleNetworkSnapshot snapshot;
        std::string summary;
        bool healthy;
    };
    // When unavailable, the summary is the error text, even an empty one, and otherwise the
    // waiting text. When available, a captive portal is checked first, then missing UDP, then
    // missing IPv4. Only those three being fine makes the snapshot healthy, and IPv6 does not
    // matter. With a latency, the summary names the nearest DERP and rounds 12.6 to 13 ms.
    const Case cases[] = {
        {make(false, true, true, true, false, 9, 12.0, std::nullopt), "等待网络检查", false},
        {make(false, true, true, true, false, 9, 12.0, "netcheck failed"), "netcheck failed", false},
        {make(false, true, true, true, false, 9, 12.0, ""), "", false},
        {make(true, true, true, true, true, 9, 12.0, std::nullopt), "检测到 Captive Portal", false},
        {make(true, false, true, true, false, 9, 12.0, std::nullopt), "UDP 不可用，连接可能依赖 DERP", false},
        {make(true, true, false, true, false, 9, 12.0, std::nullopt), "IPv4 出口不可用", false},
        {make(true, true, true, true, false, 9, std::nullopt, std::nullopt), "UDP 与 IPv4 出口正常", true},
        {make(true, true, true, false, false, 9, 12.6, std::nullopt), "UDP 可用 · 最近 DERP #9 · 13 ms", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.snapshot.summary(), c.summary);
        EXPECT_EQ(c.snapshot.isHealthy(), c.healthy) << c.summary;
    }
}

TEST(ProbeHealthTest, DisplayTitles)
{
    const std::pair<ProbeHealth, std::string> cases[] = {
        {ProbeHealth::connected, "SSH 已就绪"},          {ProbeHealth::tcpReadyAuthPending, "端口畅通 · 待密钥"},
        {ProbeHealth::portRefused, "SSH 服务未开启"},    {ProbeHealth::unreachable, "主机不可达"},
        {ProbeHealth::probing, "探测中..."},             {ProbeHealth::unknown, "等待探测"},
    };
    for (const auto& [health, title] : cases)
        EXPECT_EQ(displayTitle(health), title);
}

// allCases follows declaration order. A tab's raw value is its display text, and an editor is
// looked up by "VS Code", not by its case name.
TEST(SettingsAndTabsTest, CasesInOrder)
{
    const auto tabs = allCases<WorkspaceTab>();
    ASSERT_EQ(tabs.size(), 5u);
    EXPECT_EQ(tabs[0], WorkspaceTab::telemetry);
    EXPECT_EQ(tabs[4], WorkspaceTab::pairing);
    EXPECT_EQ(rawValue(WorkspaceTab::config), "SSH 配置");
    EXPECT_EQ(rawValue(systemImage(WorkspaceTab::tunnels)), "arrow.left.arrow.right.circle");
    const auto editors = allCases<PreferredEditor>();
    EXPECT_EQ(editors[0], PreferredEditor::antigravity);
    EXPECT_EQ(editors[1], PreferredEditor::vscode);
    EXPECT_EQ(editors[2], PreferredEditor::cursor);
    EXPECT_EQ(urlSchemePrefix(PreferredEditor::vscode), "vscode://vscode-remote/ssh-remote+");
    EXPECT_EQ(enumFromRaw<PreferredEditor>("VS Code"), PreferredEditor::vscode);
    EXPECT_FALSE(enumFromRaw<PreferredEditor>("vscode"));

    TidewatchSettings a{4, 30, true, false, true, false, PreferredEditor::vscode};
    TidewatchSettings b = a;
    b.hideDockWhenClosed = true;
    EXPECT_NE(a, b);
}

// Draws 20000 ids. Each must be 36 characters, with '4' at index 14 and 8, 9, A or B at index 19.
// Each must be upper case, parse back to itself and never repeat. The count of set bits at each of
// the 128 positions is then checked against an even split.
TEST(UuidTest, GeneratedIdsAreRandomVersion4InUpperCaseText)
{
    std::set<std::string> seen;
    std::array<int, 128> onesPerBit{};
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        const Uuid uuid = Uuid::generate();
        const std::string text = uuid.toString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
        // Bit n is bit n % 8, counted from the low end, of byte n / 8.
        for (int bit = 0; bit < 128; ++bit)
            onesPerBit[static_cast<std::size_t>(bit)] += (uuid.bytes[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
    }
    // Outside the six fixed version and variant bits every bit is a fair coin:
    // 20000 throws stay within 10000 +- 500 (more than seven standard deviations).
    for (int bit = 0; bit < 128; ++bit) {
        // Bits 52 to 55 are the top four bits of byte 6, which hold the version. Bits 70 and 71
        // are the top two bits of byte 8, which hold the variant.
        const bool fixed = (bit >= 52 && bit < 56) || bit == 70 || bit == 71; // byte 6 high nibble, byte 8 top bits
        if (!fixed) {
            EXPECT_NEAR(onesPerBit[static_cast<std::size_t>(bit)], count / 2, 500) << "bit " << bit;
        }
    }
}
