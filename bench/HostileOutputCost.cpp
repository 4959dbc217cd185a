// What hostile child output costs the program: peak memory and CPU of one
// metrics fetch, login check, Tailscale status or network check, or remote
// command whose other side floods it. Each case runs in a fresh process, so
// peak resident size (VmHWM) is its own; the program's own CPU time is
// counted, not that of ssh, sshd or the stand-in tool.
//
//   hostile-output-cost                 runs every case and prints the table
//   hostile-output-cost CASE...         runs only the named cases (and their references)
//   hostile-output-cost --one CASE DIR  runs one case with the inputs in DIR
//                                       (used by the table run)
//   hostile-output-cost --inputs DIR    writes every case's input to DIR/CASE.out,
//                                       to feed other programs the same bytes
//
// Each hostile case names a reference case of the same kind with a normal
// reply; "above the reference" is its peak less the reference's peak.

#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Remote/RemoteCommandService.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace CPS = tw::ConnectionProbeService;
namespace Remote = tw::RemoteCommandService;
namespace TS = tw::TailscaleService;

// Used both to size the 16 MiB inputs and to turn KiB and byte counts into MiB in the table.
constexpr std::size_t mebibyte = 1024 * 1024;

enum class Kind { metrics, login, status, netcheck, command };

// One row of the case table. Its name also names the input file, NAME.out, in the inputs
// directory.
struct Case {
    const char* name;
    Kind kind;
    const char* reference; // a case of the same kind with a normal reply; null for a reference itself
    // Builds the whole input in memory. main calls it once per chosen case, and --inputs calls it
    // for every case.
    std::function<std::string()> output;
};

std::string repeated(char c, std::size_t count)
{
    return std::string(count, c);
}

// Emits "TW_0=1\n", "TW_1=1\n" and so on until the text reaches 16 MiB, then cuts it to exactly 16
// MiB, so the last line may be partial. The extra 32 reserved bytes cover the one line that
// overshoots.
std::string distinctKeyLines()
{
    std::string out;
    out.reserve(16 * mebibyte + 32);
    for (int i = 0; out.size() < 16 * mebibyte; ++i)
        out += "TW_" + std::to_string(i) + "=1\n";
    out.resize(16 * mebibyte);
    return out;
}

std::string nestedIn(const std::string& before, std::size_t depth, const std::string& after)
{
    // Puts depth opening brackets and then depth closing ones between the two parts. Depth 2 gives
    // before + "[[]]" + after, and depth 8,000,000 gives 16 MB of nesting.
    return before + repeated('[', depth) + repeated(']', depth) + after;
}

std::string manyPeers(int count)
{
    std::string out = R"({"BackendState":"Running","MagicDNSSuffix":"t.ts.net","Peer":{)";
    for (int i = 0; i < count; ++i) {
        char entry[200];
        std::snprintf(entry, sizeof entry,
                      R"(%s"nodekey:%06d":{"HostName":"host-%d","TailscaleIPs":["100.64.%d.%d"],"Online":true})",
                      i == 0 ? "" : ",", i, i, (i / 250) % 250, i % 250 + 1);
        out += entry;
    }
    return out + "}}";
}

const std::string normalMetrics = "TW_CPU=7.3\nTW_MEM_TOTAL=31.9\nTW_MEM_USED=12.4\nTW_DISK_TOTAL=930.6\n"
                                  "TW_DISK_FREE=512.2\nTW_UPTIME=3d 4h 12m\n";
// The login flood cases end with this marker, so a correct reply still arrives after the flood.
const std::string loginMarker = "TIDEWATCH_OK|box|ann\n";
const std::string normalStatus =
    R"({"BackendState":"Running","MagicDNSSuffix":"t.ts.net","Self":{"ID":"s","HostName":"me","Online":true},)"
    R"("Peer":{"nodekey:1":{"ID":"n1","HostName":"box","DNSName":"box.t.ts.net.","OS":"linux",)"
    R"("TailscaleIPs":["100.64.0.2"],"Online":true}}})";
const std::string normalNetcheck =
    R"({"UDP":true,"IPv4":true,"IPv6":false,"PreferredDERP":2,"RegionLatency":{"1":24000000,"2":9500000}})";

const std::vector<Case>& cases()
{
    // Built once on first use. Each kind's reference comes before its hostile cases, so in a full
    // run the reference's row is already in main's done list when the dependent rows print.
    static const std::vector<Case> table{
        {"metrics-normal", Kind::metrics, nullptr, [] { return normalMetrics; }},
        {"metrics-16MiB-line-feeds", Kind::metrics, "metrics-normal", [] { return repeated('\n', 16 * mebibyte); }},
        {"metrics-16MiB-distinct-keys", Kind::metrics, "metrics-normal", distinctKeyLines},
        {"metrics-16MiB-one-line", Kind::metrics, "metrics-normal",
         [] { return "TW_GPU_NAME=" + repeated('x', 16 * mebibyte) + "\n" + normalMetrics; }},
        {"login-normal", Kind::login, nullptr, [] { return loginMarker; }},
        {"login-16MiB-line-feeds", Kind::login, "login-normal",
         [] { return "motd" + repeated('\n', 16 * mebibyte - 4 - loginMarker.size()) + loginMarker; }},
        {"login-16MiB-distinct-lines", Kind::login, "login-normal",
         [] { return distinctKeyLines().substr(0, 16 * mebibyte - loginMarker.size()) + loginMarker; }},
        {"status-normal", Kind::status, nullptr, [] { return normalStatus; }},
        {"status-16MB-brackets", Kind::status, "status-normal", [] { return repeated('[', 16'000'000); }},
        {"status-8M-nested-arrays-in-Peer", Kind::status, "status-normal",
         [] { return nestedIn(R"({"BackendState":"Running","Peer":)", 8'000'000, "}"); }},
        {"status-8M-nested-arrays-in-a-peer", Kind::status, "status-normal",
         [] { return nestedIn(R"({"BackendState":"Running","Peer":{"k":{"Health":)", 8'000'000, "}}}"); }},
        {"status-171k-peers", Kind::status, "status-normal", [] { return manyPeers(171'000); }},
        {"status-8M-numbers-in-an-unknown-key", Kind::status, "status-normal",
         [] {
             // Each ",0" adds two bytes, so this grows to about 8 million zeros in a key the
             // status parser has no use for.
             std::string out = R"({"BackendState":"Running","Health":[0)";
             while (out.size() < 16'000'000)
                 out += ",0";
             return out + "]}";
         }},
        {"status-10000-peers", Kind::status, "status-normal", [] { return manyPeers(10'000); }},
        {"netcheck-normal", Kind::netcheck, nullptr, [] { return normalNetcheck; }},
        {"netcheck-8M-nested-arrays", Kind::netcheck, "netcheck-normal",
         [] { return nestedIn(R"({"UDP":true,"RegionLatency":)", 8'000'000, "}"); }},
        {"command-normal", Kind::command, nullptr, [] { return std::string("hello\n"); }},
        {"command-16MiB-lines", Kind::command, "command-normal",
         [] {
             // Lines are 24 bytes each. The loop stops at the first size of at least 16 MiB, which
             // is 699,051 lines or 16,777,224 bytes.
             std::string out;
             while (out.size() < 16 * mebibyte)
                 out += "a line of remote output\n";
             return out;
         }},
    };
    return table;
}

// Linear search by name. A null result is reported by both runOne and main as "no case" with exit
// code 2.
const Case* findCase(const std::string& name)
{
    for (const Case& c : cases())
        if (name == c.name)
            return &c;
    return nullptr;
}

// Turns line feeds and tabs into spaces so the outcome prints on one table row. Texts over 70
// bytes keep a head of at most 67 bytes, measured by utf8HeadLength, followed by "...".
std::string shortened(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    if (text.size() > 70)
        text = text.substr(0, tw::text::utf8HeadLength(text, 67)) + "...";
    return text;
}

// The "fixture" alias matches the client block that runCase writes into the temporary home's ssh
// config. Each call generates a new id.
tw::SSHHostConfig fixtureHost()
{
    tw::SSHHostConfig host;
    host.id = tw::Uuid::generate();
    host.aliases = {"fixture"};
    host.port = 22; // the client block names the fixture's port
    host.connectTimeout = 6;
    return host;
}

// Runs the case against a loopback sshd or a stand-in tool and says what came back.
std::string runCase(const Case& c, const std::string& inputDir)
{
    const std::string output = inputDir + "/" + c.name + ".out";
    switch (c.kind) {
    case Kind::metrics:
    case Kind::login:
    case Kind::command: {
        tw::test::TempHome home;
        // The forced command makes every session print the input whatever command is requested.
        // This holds for the metrics fetch, the login check and the "x" passed to runCommand.
        tw::test::SshdFixture sshd(tw::test::SshdOptions{.forceCommand = "cat " + output});
        if (!sshd.isRunning())
            return "sshd did not start: " + sshd.log();
        sshd.writeClientConfig(home.sshConfigPath(), "fixture");
        if (c.kind == Kind::metrics) {
            // The metrics row reports only the CPU value and the byte length of the GPU name. A 16
            // MiB name is therefore counted, not printed.
            const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixtureHost(), 60, home.sshConfigPath());
            if (m.errorMessage)
                return "error: " + *m.errorMessage;
            return "cpu " + (m.cpuPercent ? tw::text::format("%.1f", *m.cpuPercent) : std::string("--")) + ", gpu name "
                + std::to_string(m.gpuName.value_or("").size()) + " bytes";
        }
        if (c.kind == Kind::login) {
            const tw::SSHAuthResult r = CPS::verifySSHAuth(fixtureHost(), home.sshConfigPath(), 60.0);
            return (r.verified ? "verified " : "refused ") + r.message + " " + r.remoteSummary.value_or("");
        }
        // The console text is reported by size, so a flood of remote lines shows up as a number.
        const tw::RemoteCommandResult r = Remote::runCommand(fixtureHost(), "x", 60, home.sshConfigPath());
        const std::string shown = r.displayText();
        return "exit " + std::to_string(r.exitCode) + ", console text " + std::to_string(shown.size()) + " bytes";
    }
    case Kind::status:
    case Kind::netcheck: {
        tw::test::TempDir tool("tw-hostile-tool");
        // The script ignores its arguments and prints the input, so status and netcheck both read
        // the same file.
        tool.write("tailscale", "#!/bin/sh\nexec cat " + output + "\n", 0755);
        if (c.kind == Kind::status) {
            const tw::TailscaleSnapshot s = TS::fetchSnapshot(60, {tool.file("tailscale")});
            return s.backendState + ", " + std::to_string(s.peers.size()) + " peers "
                + (s.errorMessage ? *s.errorMessage : std::string());
        }
        const tw::TailscaleNetworkSnapshot n = TS::fetchNetworkSnapshot(60, {tool.file("tailscale")});
        return std::string(n.available ? "available " : "unavailable ") + n.errorMessage.value_or("");
    }
    }
    // Reached only if Kind gains a value that the switch does not handle.
    return {};
}

// The peak of this process image alone: ru_maxrss would carry over what the
// parent held when it forked.
long peakResidentKiB()
{
    const std::string status = tw::test::readFile("/proc/self/status").value_or("");
    const std::size_t at = status.find("VmHWM:");
    // Returns -1 when the status has no VmHWM line. Otherwise atol skips the spaces and stops at "
    // kB", so "VmHWM:   20480 kB" gives 20480.
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Runs in the child that measure forks. The single line it prints, "PEAK CPU OUTCOME", is what
// measure parses.
int runOne(const std::string& name, const std::string& inputDir)
{
    const Case* c = findCase(name);
    if (!c) {
        std::fprintf(stderr, "no case %s\n", name.c_str());
        return 2;
    }
    const std::string outcome = runCase(*c, inputDir);
    rusage usage{};
    // RUSAGE_SELF counts only this process's user and system time. The ssh, sshd, cat and script
    // processes are excluded.
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6
        + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    std::printf("%ld %.3f %s\n", peakResidentKiB(), cpu, shortened(outcome).c_str());
    return 0;
}

struct Measured {
    long maxRssKiB = 0;
    double cpuSeconds = 0;
    std::string outcome;
};

// Runs one case in a child re-executing this program with --one, its stdout going into a pipe. The
// parent reads to end of file before waitpid, so the child never blocks on a full pipe. An exec
// failure exits 127 with no output, which this function returns as nullopt.
std::optional<Measured> measure(const char* self, const std::string& name, const std::string& inputDir)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(self, self, "--one", name.c_str(), inputDir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    int consumed = 0;
    // %n records how far the two numbers reached, and the outcome is whatever follows. For
    // example, "20480 0.512 cpu 7.3, gpu name 0 bytes" gives 20480 KiB, 0.512 s and "cpu 7.3, gpu
    // name 0 bytes".
    if (std::sscanf(text.c_str(), "%ld %lf %n", &m.maxRssKiB, &m.cpuSeconds, &consumed) < 2)
        return std::nullopt;
    m.outcome = tw::text::trim(text.substr(static_cast<std::size_t>(consumed)));
    return m;
}

} // namespace

// Handles three modes: --one is the measured child, --inputs writes the inputs out, and otherwise
// main runs the chosen cases and prints the table.
int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--one") == 0)
        return runOne(argv[2], argv[3]);
    // Stops with exit code 1 at the first input it cannot write.
    if (argc == 3 && std::strcmp(argv[1], "--inputs") == 0) {
        for (const Case& c : cases())
            if (!tw::test::writeFile(std::string(argv[2]) + "/" + c.name + ".out", c.output()))
                return 1;
        return 0;
    }

    // Each named hostile case is preceded by its reference unless that reference is already in the
    // list. This lets its "above ref" column be filled.
    std::vector<const Case*> chosen;
    for (int i = 1; i < argc; ++i) {
        const Case* c = findCase(argv[i]);
        if (!c) {
            std::fprintf(stderr, "no case %s\n", argv[i]);
            return 2;
        }
        if (c->reference)
            if (const Case* reference = findCase(c->reference); std::find(chosen.begin(), chosen.end(), reference) == chosen.end())
                chosen.push_back(reference);
        chosen.push_back(c);
    }
    // With no case names, every case runs in table order.
    if (chosen.empty())
        for (const Case& c : cases())
            chosen.push_back(&c);

    // The inputs are made here, so the measured processes only read them.
    tw::test::TempDir inputs("tw-hostile-inputs");
    for (const Case* c : chosen)
        inputs.write(std::string(c->name) + ".out", c->output());

    std::printf("%-34s %10s %10s %12s %8s  %s\n", "case", "input MiB", "peak MiB", "above ref", "CPU s", "outcome");
    std::vector<std::pair<std::string, Measured>> done;
    for (const Case* c : chosen) {
        // The child's exec goes through /proc/self/exe, which still names this program after the
        // fork, so the child runs this binary whatever path launched it.
        const auto m = measure("/proc/self/exe", c->name, inputs.path());
        if (!m) {
            std::printf("%-34s failed\n", c->name);
            continue;
        }
        // The input size is read back from the file written just above.
        const double inputMiB = double(tw::test::readFile(inputs.file(std::string(c->name) + ".out"))->size()) / mebibyte;
        std::string above = "-";
        // The column stays "-" for references and for cases whose reference failed. Otherwise it
        // holds the peak difference in MiB: 53248 KiB against 20480 KiB gives +32.0.
        if (c->reference)
            for (const auto& [name, reference] : done)
                if (name == c->reference)
                    above = tw::text::format("%+.1f", double(m->maxRssKiB - reference.maxRssKiB) / 1024.0);
        std::printf("%-34s %10.1f %10.1f %12s %8.2f  %s\n", c->name, inputMiB, double(m->maxRssKiB) / 1024.0,
                    above.c_str(), m->cpuSeconds, m->outcome.c_str());
        // Flushing after each row shows progress while the long cases run.
        std::fflush(stdout);
        done.emplace_back(c->name, *m);
    }
    return 0;
}
