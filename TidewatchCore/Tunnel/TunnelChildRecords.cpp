/*
 * Keeps a text file that records each tunnel ssh child: the stamp of the run that started it, the
 * child's own stamp and its command line, so a later start can end children whose run has gone.
 * endLeftoversOfEarlierRuns, add and clearOwn each take m_mutex, read every entry through
 * readEntries, filter them and rewrite the whole file through write. Stamps come from
 * /proc/<pid>/stat, so a process counts as alive only while both its pid and its start time match.
 * Reading and writing need the folder to pass the privacy check, and failures are kept in
 * m_problem under its own mutex instead of being thrown.
 */
#include "TidewatchCore/Tunnel/TunnelChildRecords.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Process/PrivateFolder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace tw {

namespace {

// The first line must equal this exactly; readEntries returns no entries for any other first line,
// so a file in another format is ignored rather than misparsed.
constexpr const char* header = "tidewatch-tunnel-children 1";

// Two lowercase hex digits per byte, high nibble first, so a command line holding NULs and spaces
// fits in one whitespace-free field; e.g. the bytes 0x61 0x00 become "6100".
std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex.push_back(digits[value >> 4]);
        hex.push_back(digits[value & 15]);
    }
    return hex;
}

// Reverses toHex; an odd length or a pair sscanf cannot read gives none, and readEntries then
// skips that line.
std::optional<std::string> fromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        // The pointer runs to the end of the string, so the width of 2 is what keeps each step to
        // its own pair.
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1)
            return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

bool ownedByUs(pid_t pid)
{
    struct stat info {};
    const std::string proc = "/proc/" + std::to_string(pid);
    // /proc/<pid> belongs to the process's effective uid; a pid that is gone fails the stat and so
    // counts as not ours.
    return ::stat(proc.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// Not our children, so nothing can be waited on but the process itself; a
// zombie (its new parent has not reaped it yet) has ended.
bool stillRunning(pid_t pid)
{
    const std::optional<std::string> stat = readRegularFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    // The state letter sits two characters after the last ")", past the space; Z and X count as
    // ended, as does a stat file that cannot be read.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z'
        && (*stat)[close + 2] != 'X';
}

} // namespace

TunnelChildRecords::TunnelChildRecords(std::string path) : m_path(std::move(path))
{
    // Start time 0 is the fallback when our own stat is unreadable; entries this object writes
    // still compare equal to m_self.
    m_self = stampOf(::getpid()).value_or(ProcessStamp{::getpid(), 0});
}

std::optional<TunnelChildRecords::ProcessStamp> TunnelChildRecords::stampOf(pid_t pid)
{
    const std::optional<std::string> stat = readRegularFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    // The name in parentheses may hold anything; the fields follow the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Whitespace splits what follows ")". The loop discards fields 3 to 21, which is 19 fields, so
    // the next read is field 22.
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field))
            return std::nullopt;
    unsigned long long startTime = 0;
    if (!(fields >> startTime))
        return std::nullopt;
    return ProcessStamp{pid, startTime};
}

std::optional<std::string> TunnelChildRecords::commandLineOf(pid_t pid)
{
    return readRegularFile("/proc/" + std::to_string(pid) + "/cmdline");
}

bool TunnelChildRecords::isAlive(const ProcessStamp& stamp) const
{
    const std::optional<ProcessStamp> now = stampOf(stamp.pid);
    // A pid reused by a later process has another start time, so it compares unequal and counts as
    // gone.
    return now && *now == stamp;
}

std::optional<std::string> TunnelChildRecords::problem() const
{
    std::lock_guard lock(m_problemMutex);
    return m_problem;
}

void TunnelChildRecords::setProblem(std::optional<std::string> problem) const
{
    std::lock_guard lock(m_problemMutex);
    m_problem = std::move(problem);
}

bool TunnelChildRecords::folderIsUsable(bool create) const
{
    // The records decide what gets signalled: only from a folder of our own that nobody else may write.
    const std::string folder = parentDirectory(m_path);
    if (PrivateFolder::isPrivate(folder))
        return true;
    // Reading never creates the folder; a missing one just means nothing to read, and no problem
    // is set.
    if (!create && !pathExists(folder))
        return false; // nothing recorded yet
    const std::string why = PrivateFolder::ensure(folder);
    if (!why.empty())
        setProblem(why);
    return why.empty();
}

std::vector<TunnelChildRecords::Entry> TunnelChildRecords::readEntries() const
{
    std::vector<Entry> entries;
    if (!folderIsUsable(false))
        return entries;
    const std::optional<std::string> text = readRegularFile(m_path);
    if (!text)
        return entries;
    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line) || line != header)
        return entries;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, hex;
        Entry entry;
        long long ownerPid = 0, childPid = 0;
        // Each line holds kind, owner pid, owner start, child pid, child start and the hex command
        // line. A malformed line, another kind or a non-positive pid skips only that line; the
        // pids are read as long long so a negative value is rejected before narrowing to pid_t.
        if (!(fields >> kind >> ownerPid >> entry.owner.startTime >> childPid >> entry.child.startTime >> hex)
            || kind != "child" || ownerPid <= 0 || childPid <= 0)
            continue;
        const std::optional<std::string> commandLine = fromHex(hex);
        if (!commandLine)
            continue;
        entry.owner.pid = static_cast<pid_t>(ownerPid);
        entry.child.pid = static_cast<pid_t>(childPid);
        entry.commandLine = *commandLine;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void TunnelChildRecords::write(const std::vector<Entry>& entries) const
{
    std::string text = std::string(header) + "\n";
    for (const Entry& entry : entries) {
        text += "child " + std::to_string(entry.owner.pid) + " " + std::to_string(entry.owner.startTime) + " "
                + std::to_string(entry.child.pid) + " " + std::to_string(entry.child.startTime) + " "
                + toHex(entry.commandLine) + "\n";
    }
    // Without the file a crash can still leave an ssh behind, but the
    // tunnel itself works; the children end with us in any case. The
    // problem is kept for the supervisor to tell.
    if (!folderIsUsable(true))
        return;
    try {
        // Mode 0600. A successful write clears any earlier problem; an exception becomes the
        // problem instead of propagating.
        writeFileAtomically(m_path, text, 0600);
        setProblem(std::nullopt);
    } catch (const std::exception& error) {
        setProblem("cannot write " + m_path + ": " + error.what());
    }
}

int TunnelChildRecords::endLeftoversOfEarlierRuns(double graceSeconds)
{
    // The lock is held across read, signal, wait and rewrite, so add and clearOwn on this object
    // cannot interleave.
    std::lock_guard lock(m_mutex);
    std::vector<Entry> kept;
    std::vector<pid_t> ended;
    for (Entry& entry : readEntries()) {
        // Entries of this run or of a live run are never signalled and stay only while their child
        // lives, so dead children drop out of the file.
        if (entry.owner == m_self || isAlive(entry.owner)) {
            // A run that still runs looks after its own.
            if (isAlive(entry.child))
                kept.push_back(std::move(entry));
            continue;
        }
        // The child is signalled only when its stamp still matches, it runs under our effective
        // uid and its current cmdline equals the recorded one byte for byte; any mismatch drops
        // the entry unsignalled.
        if (!isAlive(entry.child) || !ownedByUs(entry.child.pid) || commandLineOf(entry.child.pid) != entry.commandLine)
            continue;
        if (::kill(entry.child.pid, SIGTERM) == 0)
            ended.push_back(entry.child.pid);
    }
    // All children share one deadline, polled every 20 ms. With graceSeconds 1.0 and three
    // children, the whole wait is about one second, not three.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    for (pid_t pid : ended) {
        while (stillRunning(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stillRunning(pid))
            ::kill(pid, SIGKILL);
    }
    // Only kept entries are written back, so every entry of a gone run leaves the file, signalled
    // or not.
    write(kept);
    return static_cast<int>(ended.size());
}

void TunnelChildRecords::add(pid_t pid)
{
    // Both values are read before the lock. If the child has already exited, either can be none;
    // then nothing is added, but the file is still pruned and rewritten.
    const std::optional<ProcessStamp> stamp = stampOf(pid);
    const std::optional<std::string> commandLine = commandLineOf(pid);
    std::lock_guard lock(m_mutex);
    std::vector<Entry> entries;
    for (Entry& entry : readEntries())
        if (isAlive(entry.child) && (entry.owner == m_self || isAlive(entry.owner)))
            entries.push_back(std::move(entry));
    if (stamp && commandLine)
        entries.push_back(Entry{m_self, *stamp, *commandLine});
    write(entries);
}

void TunnelChildRecords::clearOwn()
{
    std::lock_guard lock(m_mutex);
    std::vector<Entry> entries = readEntries();
    // Entries of other runs stay, even those of runs that have ended.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.owner == m_self; }),
                  entries.end());
    write(entries);
}

} // namespace tw
