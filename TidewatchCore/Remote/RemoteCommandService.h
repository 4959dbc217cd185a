#pragma once

// One-shot remote commands over batch-mode ssh, the remote metrics scripts and
// their KEY=VALUE reply, and the preset quick commands.
//
// Every call blocks until the run is over; the store calls them off the main
// thread. Nothing here keeps state between calls, so runs may overlap freely.

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Model/Models.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct RemoteCommandResult {
    // The remote command exactly as ssh got it; for a Windows host the whole
    // encoded PowerShell line, not what the user typed.
    std::string command;
    std::string stdout; // decoded as UTF-8, invalid bytes as U+FFFD
    std::string stderr; // the same, ssh's own messages included
    // More came than a run keeps: stdout lost its end, stderr its beginning.
    bool stdoutTruncated = false;
    bool stderrTruncated = false;
    // ssh's status (the remote command's, or 255 for ssh's own failures); the
    // signal number when a signal ended ssh; -1 when ssh never ran.
    std::int32_t exitCode = -1;
    bool timedOut = false;
    double durationMs = 0; // 0 when ssh never ran
    Date finishedAt{};

    bool succeeded() const { return !timedOut && exitCode == 0; }
    // The console text: trimmed stdout, then trimmed stderr, then the time-out
    // marker, one per line; "(无输出 · exit N)" when all are empty. A stream
    // that lost part of itself shows the truncation marker where the cut is:
    // after stdout, before stderr.
    std::string displayText() const;

    bool operator==(const RemoteCommandResult&) const = default;
};

// Every figure is in range or absent: percentages 0...100, sizes 0...1 PB;
// the texts hold at most 128 characters.
struct RemoteSystemMetrics {
    std::optional<double> cpuPercent;
    std::optional<double> memTotalGB;
    std::optional<double> memUsedGB;
    std::optional<double> diskTotalGB;
    std::optional<double> diskFreeGB;
    std::optional<std::string> gpuName;
    std::optional<double> gpuUtilPercent;
    std::optional<double> gpuMemUsedGB;
    std::optional<double> gpuMemTotalGB;
    std::optional<std::string> uptimeText;
    Date fetchedAt{};
    std::optional<std::string> errorMessage; // why no values are present

    // Used memory as a share of the total, 0...100; none without a positive total.
    std::optional<double> memUsedPercent() const;
    // Used disk as a share of the total, 0...100; none without a positive total.
    std::optional<double> diskUsedPercent() const;

    // A record with no values, made on first use (its fetchedAt is that moment).
    static const RemoteSystemMetrics& empty();

    bool operator==(const RemoteSystemMetrics&) const = default;
};

struct QuickCommandSnippet {
    enum class TargetOS { windows, posix };

    std::string id;
    std::string title;
    std::string command; // sent to the host character for character
    Symbol symbol;
    TargetOS targetOS = TargetOS::posix;
    bool isDisruptive = false; // cuts the user's own SSH session or the tailnet
    std::string hint;          // may be empty

    // The Windows PowerShell table (9 rows) or the POSIX shell table (6 rows),
    // always the same rows in the same order.
    static const std::vector<QuickCommandSnippet>& presets(bool forWindows);
    static const std::vector<QuickCommandSnippet>& windowsPresets();
    static const std::vector<QuickCommandSnippet>& posixPresets();

    bool operator==(const QuickCommandSnippet&) const = default;
};

template <>
struct EnumTraits<QuickCommandSnippet::TargetOS> {
    static constexpr std::array<std::pair<QuickCommandSnippet::TargetOS, std::string_view>, 2> table{{
        {QuickCommandSnippet::TargetOS::windows, "windows"},
        {QuickCommandSnippet::TargetOS::posix, "posix"},
    }};
};

namespace RemoteCommandService {

// The time-outs the store uses for typed or preset commands and for metrics.
inline constexpr double commandTimeoutSeconds = 25;
inline constexpr double metricsTimeoutSeconds = 20;

// What a command's result keeps for the console: the first bytes of stdout
// and the last of stderr (where ssh's reason stands). The rest is still read,
// so the remote side never blocks, and dropped. The console lays out what is
// kept on the main thread: at these sizes the worst output (the shortest
// lines, one long stderr line after them) takes a few hundred milliseconds.
inline constexpr std::size_t commandOutputByteLimit = 128 * 1024;
inline constexpr std::size_t commandErrorByteLimit = 16 * 1024;

// What a metrics reply may cost. The scripts print well under a kilobyte.
inline constexpr std::size_t metricsReplyByteLimit = 64 * 1024;
// A longer line keeps its head: a text value is taken from it, a number is not.
inline constexpr std::size_t metricsLineByteLimit = 1024;
inline constexpr std::size_t metricsTextCharacterLimit = 128;
// 1 PB in the reply's GB of 2^30 bytes.
inline constexpr double metricsSizeLimitGB = 1024.0 * 1024.0;

// Runs command on host: wrapped for Windows PowerShell when the host has the
// Windows hint, else handed to the remote login shell unchanged. Never fails;
// every failure is folded into the result.
RemoteCommandResult runCommand(const SSHHostConfig& host, const std::string& command, double timeoutSeconds,
                               const std::string& configPath);

// The transport under runCommand and the metrics fetch: sends remoteCommand
// unchanged. The executable (for ssh -G and the run) is a parameter so tests
// can make the launch fail. Host keys it accepts go into the program's own
// known-hosts file (KnownHostsLookup).
RemoteCommandResult executeSSH(const SSHHostConfig& host, const std::string& remoteCommand, double timeoutSeconds,
                               const std::string& configPath,
                               const std::string& sshExecutable = SSHCommandLine::sshPath);

// The ssh arguments of a run, in order, ending with "--", the primary alias and
// the remote command as one argument. sshConfigFile is what ssh reads
// (BackgroundConfig::fileFor the user's file).
std::vector<std::string> sshArguments(const SSHHostConfig& host, const std::string& remoteCommand,
                                      const std::string& sshConfigFile, const SSHCommandLine::KnownHostsFiles& knownHosts);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string base64Encode(std::string_view bytes);
// The UTF-16LE bytes (no byte-order mark) of UTF-8 text; none when the text is
// not valid UTF-8.
std::optional<std::string> utf16LittleEndian(std::string_view utf8);
// "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand <base64>";
// none when command is not valid UTF-8.
std::optional<std::string> powerShellCommandLine(std::string_view command);
// "echo <base64> | base64 -d | sh": ships a script through the remote login shell.
std::string posixScriptCommandLine(std::string_view script);

// Fetches CPU, memory, disk, GPU and uptime figures. Never fails: a failed
// fetch gives a record with only fetchedAt and errorMessage.
RemoteSystemMetrics fetchSystemMetrics(const SSHHostConfig& host, double timeoutSeconds, const std::string& configPath);
// Turns a finished transport run into the metrics record (the error choice of a
// failed run, else the parsed reply).
RemoteSystemMetrics metricsFromRun(const RemoteCommandResult& run);

const std::string& windowsMetricsScript();
const std::string& posixMetricsScript();

// Reads TW_KEY=VALUE lines one at a time and keeps only the keys it knows,
// each with its first value. Numbers are read without regard to the locale
// and grouping commas are dropped ("1,024.0" is 1024); a number that is not
// finite or out of range (a percentage outside 0...100, a size below 0 or
// past 1 PB) is absent. Texts are cut to 128 characters.
RemoteSystemMetrics parseMetricsOutput(std::string_view output);

} // namespace RemoteCommandService
} // namespace tw

template <>
struct std::hash<tw::QuickCommandSnippet> {
    std::size_t operator()(const tw::QuickCommandSnippet& snippet) const noexcept;
};
