// One TCP phase of a probe cycle as a whole process, so that it can be timed
// from outside side by side with another port scanner over the same ports.
//
//   tcp-phase serve COUNT            COUNT loopback listeners that greet like an SSH
//                                    server; prints their ports (comma-separated) and
//                                    serves until standard input closes
//   tcp-phase free COUNT             prints COUNT ports on which nothing listens
//   tcp-phase probe [MODE] PORTS     probes 127.0.0.1 at each of PORTS (comma-separated)
//                                    with the cycle's 4.5 s time-out and prints a tally;
//                                    MODE: --one-loop (all on one thread, the
//                                    cycle's way, the default), --threads (a
//                                    thread per probe), --sequential (one probe
//                                    after the other)

#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include "support/LoopbackServer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace CPS = tw::ConnectionProbeService;

constexpr double cycleTimeoutSeconds = 4.5;

std::vector<int> parsePorts(const std::string& list)
{
    std::vector<int> ports;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            ports.push_back(std::atoi(list.substr(start, comma - start).c_str()));
        start = comma + 1;
    }
    return ports;
}

std::string joinPorts(const std::vector<int>& ports)
{
    std::string text;
    for (const int port : ports)
        text += (text.empty() ? "" : ",") + std::to_string(port);
    return text;
}

int serve(int count)
{
    std::vector<std::unique_ptr<tw::test::TcpTestServer>> servers;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        servers.push_back(std::make_unique<tw::test::TcpTestServer>(
            tw::test::TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 bench\r\n")));
        if (!servers.back()->listening()) {
            std::cerr << "listener " << i << ": " << servers.back()->error() << "\n";
            return 1;
        }
        ports.push_back(servers.back()->port());
    }
    std::cout << joinPorts(ports) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

struct Tally {
    int bannered = 0;
    int openSilent = 0;
    int refused = 0;
    int unreachable = 0;

    void add(const tw::TCPProbeResult& result)
    {
        if (const auto* open = result.asOpen())
            ++(open->banner ? bannered : openSilent);
        else if (result.isRefused())
            ++refused;
        else
            ++unreachable;
    }
};

int probe(const std::string& mode, const std::vector<int>& ports)
{
    std::vector<tw::TCPProbeResult> results(ports.size(), tw::TCPProbeResult::unreachable("not run"));
    if (mode == "--one-loop") {
        std::vector<tw::TCPProbeTarget> targets;
        for (const int port : ports)
            targets.push_back({"127.0.0.1", port, cycleTimeoutSeconds});
        tw::TCPProbeBatch::run(targets, [&](std::size_t index, tw::TCPProbeResult result) {
            results[index] = std::move(result);
        });
    } else if (mode == "--threads") {
        std::vector<std::thread> threads;
        threads.reserve(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i)
            threads.emplace_back([&, i] { results[i] = CPS::syncProbeTCP("127.0.0.1", ports[i], cycleTimeoutSeconds); });
        for (std::thread& thread : threads)
            thread.join();
    } else if (mode == "--sequential") {
        for (std::size_t i = 0; i < ports.size(); ++i)
            results[i] = CPS::syncProbeTCP("127.0.0.1", ports[i], cycleTimeoutSeconds);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    Tally tally;
    for (const tw::TCPProbeResult& result : results)
        tally.add(result);
    std::printf("%zu ports: %d open with banner, %d open without, %d refused, %d unreachable\n", ports.size(),
                tally.bannered, tally.openSilent, tally.refused, tally.unreachable);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve")
        return serve(std::atoi(args[1].c_str()));
    if (args.size() == 2 && args[0] == "free") {
        std::vector<int> ports;
        for (int i = 0; i < std::atoi(args[1].c_str()); ++i)
            ports.push_back(tw::test::freeLoopbackPort());
        std::cout << joinPorts(ports) << std::endl;
        return 0;
    }
    if (args.size() == 2 && args[0] == "probe")
        return probe("--one-loop", parsePorts(args[1]));
    if (args.size() == 3 && args[0] == "probe")
        return probe(args[1], parsePorts(args[2]));
    std::cerr << "usage: tcp-phase serve COUNT | free COUNT | probe [--one-loop|--threads|--sequential] PORTS\n";
    return 2;
}
