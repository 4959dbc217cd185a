// The desktop program with configurations far larger than a user's: how soon
// its main thread first answers, the longest it stays deaf afterwards, and
// the memory it peaks at, beside the same program with a small file, in one
// run. The main thread's answers are read from its single-instance socket:
// "show" is handled there, so the time to the "ok" is the time the event
// loop was held.
//
//   BM_BigConfigStart/0   the rig's 20 hosts (the small file)
//   BM_BigConfigStart/1   the same with 200,000 comment lines (100 bytes each)
//                         between two hosts: 20.7 MB
//   BM_BigConfigStart/2   the same with 3,000 lines "Include ~/.ssh/d/* ~/.ssh/d/f*"
//                         above the hosts, over 3,000 small files in ~/.ssh/d
//   BM_BigDump            --dump-json with 2,000,000 comment lines between two
//                         hosts (211 MB): seconds and peak RSS; and the reader
//                         alone on that text (ConfigParseOnce)
//
// Counters: `first_answer_ms` from the socket's appearance to the first
// answer, `longest_stall_ms` the slowest answer after it (asked every 100 ms
// for TIDEWATCH_BENCH_WATCH_SECONDS, 25 by default), `peak_rss_mb` the
// program's high-water mark. With TIDEWATCH_BENCH_BEFORE_DIR naming a folder
// holding another build's tidewatch and ConfigParseOnce, each case runs that
// build too, and its counters carry the prefix `before_`.

#include "DesktopRig.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace tw::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millisecondsSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A comment line of exactly 103 bytes with its LF.
std::string paddingLine(long index)
{
    std::string line = "# padding " + std::to_string(index) + " ";
    line.resize(102, 'x');
    return line + "\n";
}

// The rig's configuration with lines comment lines after its first block.
void writeWithComments(const Rig& rig, long lines)
{
    const std::string small = test::readFile(rig.home.file(".ssh/config")).value_or("");
    const std::size_t second = small.find("\nHost host2\n");
    std::ofstream out(rig.home.file(".ssh/config.big"), std::ios::binary | std::ios::trunc);
    out << small.substr(0, second + 1);
    for (long i = 0; i < lines; ++i)
        out << paddingLine(i);
    out << small.substr(second + 1);
}

void writeIncludeHeavy(const Rig& rig)
{
    const std::string small = test::readFile(rig.home.file(".ssh/config")).value_or("");
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "Include ~/.ssh/d/* ~/.ssh/d/f*\n";
    rig.home.write(".ssh/config.big", text + "\n" + small);
    for (int i = 0; i < 3000; ++i)
        rig.home.write(".ssh/d/f" + std::to_string(i), "Host inc-" + std::to_string(i) + "\n    User u" + std::to_string(i) + "\n");
}

std::string socketPath(const Rig& rig)
{
    return rig.runtimeDir + "/tidewatch/instance.socket";
}

// One "show" answered: the milliseconds it took, or a negative figure when
// the socket is not there or gave no answer within limit.
double ask(const std::string& path, Clock::duration limit)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const auto started = Clock::now();
    double answered = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::write(fd, "show\n", 5) == 5) {
        std::string reply;
        while (reply.find('\n') == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + limit - Clock::now()).count();
            pollfd descriptor{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&descriptor, 1, int(left)) <= 0)
                break;
            char buffer[16];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            reply.append(buffer, std::size_t(got));
        }
        if (reply == "ok\n")
            answered = millisecondsSince(started);
    }
    ::close(fd);
    return answered;
}

double peakMegabytes(pid_t pid)
{
    return statusMegabytes(pid, "VmHWM");
}

struct StartReading {
    double firstAnswer = -1;
    double longestStall = 0;
    double peakRss = 0;
};

StartReading watchStart(const Rig& rig, const std::string& executable)
{
    const std::string socket = socketPath(rig);
    ::unlink(socket.c_str());
    StartReading reading;
    auto program = rig.start(executable);
    const auto started = Clock::now();
    while (!test::pathExists(socket) && Clock::now() - started < 120s && !program->hasExited())
        std::this_thread::sleep_for(1ms);
    const auto appeared = Clock::now();
    // The first answer: asked again at once after every miss.
    while (Clock::now() - appeared < 120s && !program->hasExited()) {
        if (ask(socket, 120s) >= 0) {
            reading.firstAnswer = millisecondsSince(appeared);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const char* configured = std::getenv("TIDEWATCH_BENCH_WATCH_SECONDS");
    const auto watch = std::chrono::seconds(configured ? std::atoi(configured) : 25);
    const auto watchStarted = Clock::now();
    while (Clock::now() - watchStarted < watch) {
        std::this_thread::sleep_for(100ms);
        const double took = ask(socket, 120s);
        reading.longestStall = std::max(reading.longestStall, took < 0 ? 120'000.0 : took);
    }
    reading.peakRss = peakMegabytes(program->pid());
    Rig::stop(*program);
    return reading;
}

std::string beforeDir()
{
    const char* dir = std::getenv("TIDEWATCH_BENCH_BEFORE_DIR");
    return dir ? dir : "";
}

void BM_BigConfigStart(benchmark::State& state)
{
    Rig rig;
    rig.storeSettings(false);
    const std::string smallText = test::readFile(rig.home.file(".ssh/config")).value_or("");
    if (state.range(0) == 1)
        writeWithComments(rig, 200'000);
    else if (state.range(0) == 2)
        writeIncludeHeavy(rig);
    const std::string config = rig.home.file(".ssh/config");
    if (state.range(0) != 0)
        std::rename(rig.home.file(".ssh/config.big").c_str(), config.c_str());
    struct stat info {};
    ::stat(config.c_str(), &info);
    std::vector<std::pair<std::string, std::string>> programs{{"", TIDEWATCH_EXECUTABLE}};
    if (!beforeDir().empty())
        programs.insert(programs.begin(), {"before_", beforeDir() + "/tidewatch"});
    for (auto _ : state) {
        for (const auto& [prefix, executable] : programs) {
            // What the program left in ~/.ssh the run before (known hosts, side files) goes.
            rig.home.write(".ssh/tidewatch_forwards.json", "{}");
            const StartReading reading = watchStart(rig, executable);
            state.counters[prefix + "first_answer_ms"] = reading.firstAnswer;
            state.counters[prefix + "longest_stall_ms"] = reading.longestStall;
            state.counters[prefix + "peak_rss_mb"] = reading.peakRss;
        }
    }
    state.counters["file_mb"] = double(info.st_size) / 1e6;
    (void)smallText;
}
BENCHMARK(BM_BigConfigStart)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

struct RunReading {
    double seconds = 0;
    double peakRss = 0;
    int status = -1;
};

// argv run to its end, its output to /dev/null: wall time and peak RSS.
RunReading runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {})
{
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<std::string> environmentText;
    for (char** entry = environ; *entry; ++entry)
        environmentText.emplace_back(*entry);
    for (const std::string& entry : extraEnvironment)
        environmentText.push_back(entry);
    std::vector<char*> environment;
    for (std::string& entry : environmentText)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    RunReading reading;
    const auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environment.data()) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        reading.seconds = millisecondsSince(started) / 1000.0;
        reading.peakRss = double(usage.ru_maxrss) / 1024.0;
        reading.status = status;
    }
    posix_spawn_file_actions_destroy(&actions);
    return reading;
}

void BM_BigDump(benchmark::State& state)
{
    Rig rig;
    writeWithComments(rig, 2'000'000);
    const std::string config = rig.home.file(".ssh/config");
    std::rename(rig.home.file(".ssh/config.big").c_str(), config.c_str());
    struct stat info {};
    ::stat(config.c_str(), &info);
    std::vector<std::pair<std::string, std::string>> builds{{"", std::string(TIDEWATCH_EXECUTABLE)}};
    if (!beforeDir().empty())
        builds.insert(builds.begin(), {"before_", beforeDir() + "/tidewatch"});
    const std::string parseOnce = TIDEWATCH_PARSE_ONCE_EXECUTABLE;
    for (auto _ : state) {
        for (const auto& [prefix, executable] : builds) {
            const RunReading dump = runMeasured({executable, "--dump-json"}, {"QT_QPA_PLATFORM=offscreen"});
            state.counters[prefix + "dump_s"] = dump.seconds;
            state.counters[prefix + "dump_peak_rss_mb"] = dump.peakRss;
            const std::string reader =
                prefix.empty() ? parseOnce : beforeDir() + "/ConfigParseOnce";
            const RunReading parse = runMeasured({reader, config});
            state.counters[prefix + "parse_s"] = parse.seconds;
            state.counters[prefix + "parse_peak_rss_mb"] = parse.peakRss;
            state.counters[prefix + "parse_mb_per_s"] = double(info.st_size) / 1e6 / parse.seconds;
        }
    }
    state.counters["file_mb"] = double(info.st_size) / 1e6;
}
BENCHMARK(BM_BigDump)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tw::bench
