/*
 * Runs commands and a metrics script on a remote host through the ssh client, and turns the
 * replies into display text or figures. Before a run, a command is wrapped. For a host flagged
 * Windows, its UTF-8 text becomes UTF-16LE and then base64 for powershell -EncodedCommand. A POSIX
 * script becomes base64 piped through base64 -d into sh. runSSH then looks up known hosts, builds
 * the ssh argument list and runs it under byte limits and one shared time-out. Metrics replies are
 * TW_KEY=value lines that parseMetricsOutput reads into RemoteSystemMetrics.
 */
#include "TidewatchCore/Remote/RemoteCommandService.h"

#include "TidewatchCore/Config/BackgroundConfig.h"
#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace tw {

namespace {

// The base64 text is appended directly after the trailing space. -EncodedCommand expects base64 of
// UTF-16LE text, which powerShellCommandLine produces.
constexpr std::string_view powerShellPrefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";
// displayText puts each marker on a line of its own.
constexpr std::string_view timeoutMarker = "[命令执行超时]";
constexpr std::string_view truncationMarker = "[输出过长，已截断]";

// What a run keeps of each stream.
struct OutputLimits {
    // Byte caps passed to RunOptions. Metrics runs cap stdout at metricsReplyByteLimit but keep
    // the same stderr cap as plain commands.
    std::size_t standardOutput;
    std::size_t standardError;
};
constexpr OutputLimits commandLimits{RemoteCommandService::commandOutputByteLimit,
                                     RemoteCommandService::commandErrorByteLimit};
constexpr OutputLimits metricsLimits{RemoteCommandService::metricsReplyByteLimit,
                                     RemoteCommandService::commandErrorByteLimit};

// Decodes one UTF-8 sequence of valid text; the caller has checked validity.
char32_t decodeScalar(std::string_view text, std::size_t& index)
{
    // Reads a byte as unsigned so that comparisons against 0x80 and above work whatever the
    // signedness of char.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80) {
        index += 1;
        return lead;
    }
    // The caller's validity check rules out stray continuation bytes, so a lead below 0xE0 here
    // always starts a two-byte sequence. For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
    if (lead < 0xE0) {
        const char32_t scalar = (char32_t(lead & 0x1F) << 6) | (byte(index + 1) & 0x3F);
        index += 2;
        return scalar;
    }
    if (lead < 0xF0) {
        const char32_t scalar =
            (char32_t(lead & 0x0F) << 12) | (char32_t(byte(index + 1) & 0x3F) << 6) | (byte(index + 2) & 0x3F);
        index += 3;
        return scalar;
    }
    // Any lead from 0xF0 up starts a four-byte sequence: three payload bits come from the lead and
    // six from each continuation byte.
    const char32_t scalar = (char32_t(lead & 0x07) << 18) | (char32_t(byte(index + 1) & 0x3F) << 12)
        | (char32_t(byte(index + 2) & 0x3F) << 6) | (byte(index + 3) & 0x3F);
    index += 4;
    return scalar;
}

void appendUnit(std::string& out, std::uint16_t unit)
{
    // Low byte first, as UTF-16LE requires: unit 0x00E9 writes E9, then 00.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// Reads a decimal number the same way whatever the process locale says.
std::optional<double> parseNumber(std::string value)
{
    // Commas are removed before parsing, so "1,024.5" reads as 1024.5, and "1,5" reads as 15.
    std::erase(value, ',');
    std::string_view text = value;
    // from_chars takes no leading "+"; accept one, but not "+-5".
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be used up, so "12abc" fails. from_chars accepts "inf" and "nan", and
    // the isfinite check turns both into nullopt.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

std::string_view trimSpacesAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A reply's figure: in range, or absent. A size or percentage never reads as -0.
std::optional<double> inRange(std::optional<double> value, double highest)
{
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!value || !(*value >= 0 && *value <= highest))
        return std::nullopt;
    return *value + 0.0;
}

// Chooses a key's treatment: percent is checked against 0–100, size against 0–metricsSizeLimitGB,
// and text is kept as cleaned, shortened text.
enum class MetricKind { percent, size, text };

struct MetricKey {
    std::string_view key;
    MetricKind kind;
};

// The keys the scripts print; every other TW_ key is passed over.
constexpr MetricKey metricKeys[] = {
    {"TW_CPU", MetricKind::percent},      {"TW_MEM_TOTAL", MetricKind::size},    {"TW_MEM_USED", MetricKind::size},
    {"TW_DISK_TOTAL", MetricKind::size},  {"TW_DISK_FREE", MetricKind::size},    {"TW_GPU_NAME", MetricKind::text},
    {"TW_GPU_UTIL", MetricKind::percent}, {"TW_GPU_MEM_USED", MetricKind::size}, {"TW_GPU_MEM_TOTAL", MetricKind::size},
    {"TW_UPTIME", MetricKind::text},
};
// Sizes the parallel arrays in parseMetricsOutput. Index i in those arrays always refers to
// metricKeys[i].
constexpr std::size_t metricKeyCount = std::size(metricKeys);

// The record carries only the time and the bounded message. Every figure stays absent, so callers
// see a failure rather than zeros.
RemoteSystemMetrics failedMetrics(std::string message)
{
    RemoteSystemMetrics metrics;
    metrics.fetchedAt = std::chrono::system_clock::now();
    metrics.errorMessage = text::boundedMessage(message);
    return metrics;
}

// Fields in order: id, title, command, symbol, target OS, disruptive flag, hint. Only the two
// service restarts are flagged disruptive, because they end the SSH session that runs them.
std::vector<QuickCommandSnippet> makeWindowsPresets()
{
    using OS = QuickCommandSnippet::TargetOS;
    return {
        {"win-gpu", "GPU 实时状态", "nvidia-smi", Symbol::memorychipFill, OS::windows, false, "显存 / 温度 / 利用率"},
        {"win-services", "sshd 与 Tailscale 服务",
         "Get-Service sshd,Tailscale | Format-Table Status,Name,StartType -AutoSize", Symbol::gearshape2Fill, OS::windows,
         false, "排查开机自启是否生效"},
        {"win-antisleep", "一键禁止插电休眠",
         "powercfg /change standby-timeout-ac 0; powercfg /change hibernate-timeout-ac 0; powercfg /change "
         "monitor-timeout-ac 15; Write-Output '已禁止插电睡眠与休眠 (显示器 15 分钟关闭不影响 SSH)'",
         Symbol::moonZzzFill, OS::windows, false, "防止 Windows 睡着后 SSH 断线"},
        {"win-power", "电源与休眠状态",
         "powercfg /a; powercfg /query | Select-String ' standby-timeout|hibernate-timeout'", Symbol::boltFill,
         OS::windows, false, ""},
        {"win-topproc", "CPU 占用 TOP10",
         "Get-Process | Sort-Object CPU -Descending | Select-Object -First 10 Name,CPU,WorkingSet64 | Format-Table "
         "-AutoSize",
         Symbol::chartBarFill, OS::windows, false, ""},
        {"win-disk", "磁盘用量",
         "Get-PSDrive -PSProvider FileSystem | Format-Table "
         "Name,@{N='UsedGB';E={[math]::Round($_.Used/1GB,1)}},@{N='FreeGB';E={[math]::Round($_.Free/1GB,1)}} "
         "-AutoSize",
         Symbol::internaldriveFill, OS::windows, false, ""},
        {"win-ipconfig", "网络配置 ipconfig", "ipconfig", Symbol::network, OS::windows, false, ""},
        {"win-restart-sshd", "重启 sshd 服务", "Restart-Service sshd -Force; Write-Output 'sshd 已重启'",
         Symbol::arrowClockwiseCircleFill, OS::windows, true, "会断开当前 SSH 会话，数秒后自动恢复"},
        {"win-restart-ts", "重启 Tailscale 服务", "Restart-Service Tailscale -Force; Write-Output 'Tailscale 已重启'",
         Symbol::arrowTriangle2CirclepathCircleFill, OS::windows, true, "会断开当前 SSH 会话与整个 Tailnet 连接"},
    };
}

// Several commands chain fallbacks with ||, so one line prints something on macOS and on Linux
// alike. Only the sshd restart is flagged disruptive.
std::vector<QuickCommandSnippet> makePosixPresets()
{
    using OS = QuickCommandSnippet::TargetOS;
    return {
        {"posix-uptime", "运行时间与负载", "uptime", Symbol::clockFill, OS::posix, false, ""},
        {"posix-disk", "磁盘用量 df -h", "df -h", Symbol::internaldriveFill, OS::posix, false, ""},
        {"posix-mem", "内存用量", "free -h 2>/dev/null || vm_stat", Symbol::memorychipFill, OS::posix, false, ""},
        {"posix-gpu", "GPU 实时状态",
         "command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi || echo '本机未安装 NVIDIA 驱动'", Symbol::memorychipFill,
         OS::posix, false, ""},
        {"posix-top", "进程快照 TOP15", "ps aux | sort -nrk 3 | head -15", Symbol::chartBarFill, OS::posix, false, ""},
        {"posix-restart-sshd", "重启 sshd 服务",
         "(systemctl restart sshd 2>/dev/null || systemctl restart ssh 2>/dev/null || sudo service ssh restart) && "
         "echo 'sshd 已重启'",
         Symbol::arrowClockwiseCircleFill, OS::posix, true, "会断开当前 SSH 会话，数秒后自动恢复"},
    };
}

} // namespace

// ---------------------------------------------------------------------------
// RemoteCommandResult

std::string RemoteCommandResult::displayText() const
{
    // The text is built as trimmed stdout, its truncation marker, stderr preceded by its own
    // marker, then the time-out marker, each on a new line. For example, empty stdout with
    // truncated stderr "x" gives the marker, a newline, then x. The exit-code placeholder appears
    // only when nothing else is shown and no time-out occurred.
    std::string text(text::trim(stdout));
    if (stdoutTruncated) {
        if (!text.empty())
            text += '\n';
        text += truncationMarker;
    }
    const std::string_view error = text::trim(stderr);
    if (!error.empty() || stderrTruncated) {
        if (!text.empty())
            text += '\n';
        if (stderrTruncated) {
            text += truncationMarker;
            if (!error.empty())
                text += '\n';
        }
        text += error;
    }
    if (timedOut) {
        if (!text.empty())
            text += '\n';
        text += timeoutMarker;
    } else if (text.empty()) {
        text = "(无输出 · exit " + std::to_string(exitCode) + ")";
    }
    return text;
}

// ---------------------------------------------------------------------------
// RemoteSystemMetrics

std::optional<double> RemoteSystemMetrics::memUsedPercent() const
{
    // A zero or negative total would divide by zero or flip the sign, so it gives nullopt. The
    // clamp holds rounding overshoot, such as 16.1 used of 16.0, at 100.
    if (!memTotalGB || *memTotalGB <= 0 || !memUsedGB)
        return std::nullopt;
    return std::clamp(*memUsedGB / *memTotalGB * 100.0, 0.0, 100.0);
}

std::optional<double> RemoteSystemMetrics::diskUsedPercent() const
{
    if (!diskTotalGB || *diskTotalGB <= 0 || !diskFreeGB)
        return std::nullopt;
    // Used space is total minus free. A free figure above the total clamps to 0, and a negative
    // free figure clamps to 100.
    return std::clamp((*diskTotalGB - *diskFreeGB) / *diskTotalGB * 100.0, 0.0, 100.0);
}

const RemoteSystemMetrics& RemoteSystemMetrics::empty()
{
    // Built once, so fetchedAt is the time of the first call, not of each call.
    static const RemoteSystemMetrics record = [] {
        RemoteSystemMetrics metrics;
        metrics.fetchedAt = std::chrono::system_clock::now();
        return metrics;
    }();
    return record;
}

// ---------------------------------------------------------------------------
// QuickCommandSnippet

const std::vector<QuickCommandSnippet>& QuickCommandSnippet::windowsPresets()
{
    // Built on first use and kept for the life of the program, so references into the table stay
    // valid.
    static const std::vector<QuickCommandSnippet> table = makeWindowsPresets();
    return table;
}

const std::vector<QuickCommandSnippet>& QuickCommandSnippet::posixPresets()
{
    static const std::vector<QuickCommandSnippet> table = makePosixPresets();
    return table;
}

const std::vector<QuickCommandSnippet>& QuickCommandSnippet::presets(bool forWindows)
{
    return forWindows ? windowsPresets() : posixPresets();
}

// ---------------------------------------------------------------------------
// RemoteCommandService

namespace RemoteCommandService {

std::string base64Encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each three bytes become four characters, rounded up: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The test i + 2 < size cannot underflow on short input, and it leaves 0, 1 or 2 bytes for the
    // padding step.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16)
            | (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=". For example, "M" gives "TQ==" and "Ma" gives "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> utf16LittleEndian(std::string_view utf8)
{
    // Invalid UTF-8 gives nullopt, which is what lets decodeScalar skip its own bounds and
    // sequence checks.
    if (!text::isValidUTF8(utf8))
        return std::nullopt;
    std::string out;
    // Two output bytes per input byte is an upper bound: ASCII doubles, three-byte sequences
    // shrink to two, and four-byte ones stay at four.
    out.reserve(utf8.size() * 2);
    std::size_t index = 0;
    while (index < utf8.size()) {
        const char32_t scalar = decodeScalar(utf8, index);
        // Scalars below 0x10000 fit one unit. Larger ones become a surrogate pair: U+1F600 has
        // offset 0xF600, giving high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
        if (scalar < 0x10000) {
            appendUnit(out, static_cast<std::uint16_t>(scalar));
        } else {
            const char32_t offset = scalar - 0x10000;
            appendUnit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
            appendUnit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::string> powerShellCommandLine(std::string_view command)
{
    const auto utf16 = utf16LittleEndian(command);
    // Passes on the UTF-8 check's nullopt. runCommand then sends the text unwrapped, and
    // fetchSystemMetrics reports a failure.
    if (!utf16)
        return std::nullopt;
    return std::string(powerShellPrefix) + base64Encode(*utf16);
}

std::string posixScriptCommandLine(std::string_view script)
{
    // Base64 output holds only letters, digits, '+', '/' and '=', so the script reaches the remote
    // sh with no quoting issues. The host must provide a base64 tool that accepts -d.
    return "echo " + base64Encode(script) + " | base64 -d | sh";
}

std::vector<std::string> sshArguments(const SSHHostConfig& host, const std::string& remoteCommand,
                                      const std::string& sshConfigFile, const SSHCommandLine::KnownHostsFiles& knownHosts)
{
    // Every option comes before the destination and the remote command comes last, because ssh
    // takes whatever follows the destination as the command. ClearAllForwardings=yes comes after
    // the background options, so this run opens no forwardings.
    std::vector<std::string> arguments = SSHCommandLine::backgroundOptions(sshConfigFile, SSHCommandLine::Forwardings::keep);
    SSHCommandLine::appendOption(arguments, SSHCommandLine::connectTimeoutOption(host.connectTimeout, 4));
    SSHCommandLine::appendKnownHosts(arguments, knownHosts);
    SSHCommandLine::appendOption(arguments, "ClearAllForwardings=yes");
    SSHCommandLine::appendPort(arguments, host.port);
    SSHCommandLine::appendDestination(arguments, host.primaryAlias());
    arguments.push_back(remoteCommand);
    return arguments;
}

namespace {

RemoteCommandResult runSSH(const SSHHostConfig& host, const std::string& remoteCommand, double timeoutSeconds,
                           const std::string& configPath, const std::string& sshExecutable, OutputLimits limits)
{
    RemoteCommandResult result;
    result.command = remoteCommand;

    // An alias that ssh could read as an option never reaches the command line.
    if (!SSHCommandLine::isSafeDestination(host.primaryAlias())) {
        result.stderr = "无法启动 ssh 客户端: invalid host alias (empty, starting with \"-\", or holding blanks or "
                        "control characters)";
        result.finishedAt = std::chrono::system_clock::now();
        return result;
    }

    RunOptions options;
    options.standardOutputLimit = limits.standardOutput;
    options.standardErrorLimit = limits.standardError;
    // An infinite time-out means none; a NaN or negative one has already expired.
    if (!std::isinf(timeoutSeconds) || timeoutSeconds < 0)
        options.timeoutSeconds = std::isnan(timeoutSeconds) ? 0.0 : std::max(timeoutSeconds, 0.0);

    // The time-out and the duration cover both runs; a lookup that fails
    // stands for the run, as ssh itself would fail on the same configuration.
    const KnownHostsLookup::Lookup knownHosts = KnownHostsLookup::lookUp(
        configPath, host.port, host.primaryAlias(), options.timeoutSeconds, sshExecutable);
    // The lookup's result serves as the default. When no known-hosts files come back, its launch
    // state, error text and exit code are reported as this run's. Its stdout is cleared so lookup
    // output never shows as the command's output.
    ProcessResult run = knownHosts.run;
    run.standardOutput.clear();
    if (knownHosts.files) {
        const std::string sshConfigFile = BackgroundConfig::fileFor(configPath);
        ProcessSpec spec;
        spec.executable = sshExecutable;
        spec.arguments = sshArguments(host, remoteCommand, sshConfigFile, *knownHosts.files);
        // The ssh run gets what the lookup left of the budget: 10 s with a 2500 ms lookup leaves
        // 7.5 s, and the budget never drops below 0. Afterwards the lookup's time is added so
        // durationMs covers both runs.
        if (options.timeoutSeconds)
            options.timeoutSeconds = std::max(0.0, *options.timeoutSeconds - knownHosts.run.durationMs / 1000.0);
        run = runProcess(spec, options);
        run.durationMs += knownHosts.run.durationMs;
        run.standardError = BackgroundConfig::namingUserFile(std::move(run.standardError), sshConfigFile, configPath);
    }

    if (!run.launched) {
        result.stderr = "无法启动 ssh 客户端: " + text::sanitizeUTF8(run.launchError);
        result.finishedAt = std::chrono::system_clock::now();
        return result;
    }
    result.stdout = text::sanitizeUTF8(run.standardOutput);
    result.stderr = text::sanitizeUTF8(run.standardError);
    result.stdoutTruncated = run.standardOutputTruncated;
    result.stderrTruncated = run.standardErrorTruncated;
    // A non-zero signal number takes the exit code's place, so an ssh killed by a signal reports
    // that signal's number as exitCode.
    result.exitCode = run.terminationSignal != 0 ? run.terminationSignal : run.exitCode;
    result.timedOut = run.timedOut;
    result.durationMs = run.durationMs;
    result.finishedAt = std::chrono::system_clock::now();
    return result;
}

} // namespace

RemoteCommandResult executeSSH(const SSHHostConfig& host, const std::string& remoteCommand, double timeoutSeconds,
                               const std::string& configPath, const std::string& sshExecutable)
{
    // Plain commands use commandLimits. Metrics runs go through runSSH with metricsLimits instead.
    return runSSH(host, remoteCommand, timeoutSeconds, configPath, sshExecutable, commandLimits);
}

RemoteCommandResult runCommand(const SSHHostConfig& host, const std::string& command, double timeoutSeconds,
                               const std::string& configPath)
{
    std::string remoteCommand = command;
    // Only hosts flagged Windows are wrapped. Other commands go to the remote shell exactly as
    // typed.
    if (host.isWindowsHint) {
        // Text that is not UTF-8 cannot be encoded; it goes out as typed.
        if (auto wrapped = powerShellCommandLine(command))
            remoteCommand = std::move(*wrapped);
    }
    return executeSSH(host, remoteCommand, timeoutSeconds, configPath);
}

RemoteSystemMetrics metricsFromRun(const RemoteCommandResult& run)
{
    // Any time-out or non-zero code, including a signal number from runSSH, counts as failure. The
    // message is the last non-blank stderr line, else the time-out text, else "exit N".
    if (run.timedOut || run.exitCode != 0) {
        std::string_view lastLine;
        text::forEachLine(run.stderr, run.stderr.size(), [&](std::string_view piece, bool) {
            if (const std::string_view trimmed = text::trim(piece); !trimmed.empty())
                lastLine = trimmed;
            return true;
        });
        if (!lastLine.empty())
            return failedMetrics(std::string(lastLine));
        if (run.timedOut)
            return failedMetrics("指标抓取超时");
        return failedMetrics("exit " + std::to_string(run.exitCode));
    }
    return parseMetricsOutput(run.stdout);
}

RemoteSystemMetrics fetchSystemMetrics(const SSHHostConfig& host, double timeoutSeconds, const std::string& configPath)
{
    std::string remoteCommand;
    if (host.isWindowsHint) {
        // The script is a fixed string, so encoding can fail only if that text were not valid
        // UTF-8.
        auto wrapped = powerShellCommandLine(windowsMetricsScript());
        if (!wrapped)
            return failedMetrics("无法编码 PowerShell 脚本");
        remoteCommand = std::move(*wrapped);
    } else {
        remoteCommand = posixScriptCommandLine(posixMetricsScript());
    }
    // Metrics always use the fixed SSHCommandLine::sshPath and the larger stdout cap in
    // metricsLimits.
    return metricsFromRun(
        runSSH(host, remoteCommand, timeoutSeconds, configPath, SSHCommandLine::sshPath, metricsLimits));
}

RemoteSystemMetrics parseMetricsOutput(std::string_view output)
{
    // The first value of each known key; a number from a line past the limit stays absent.
    std::optional<std::string> values[metricKeyCount];
    bool seen[metricKeyCount] = {};
    bool anyReplyLine = false;
    text::forEachLine(output, metricsLineByteLimit, [&](std::string_view piece, bool cut) {
        // Lines are trimmed before the prefix test, so indented TW_ lines still count.
        const std::string_view line = text::trim(piece);
        if (!text::startsWith(line, "TW_"))
            return true;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return true;
        // Any TW_ line with '=' counts as a reply, even with an unknown key. An output of only
        // TW_FOO=1 therefore gives no error and no figures.
        anyReplyLine = true;
        const std::string_view key = line.substr(0, equals);
        for (std::size_t i = 0; i < metricKeyCount; ++i) {
            // seen is set before the cut check, so a cut number still uses up its key and a later
            // full line with that key is ignored: the first occurrence wins.
            if (metricKeys[i].key != key || seen[i])
                continue;
            seen[i] = true;
            const std::string_view value = trimSpacesAndTabs(line.substr(equals + 1));
            if (metricKeys[i].kind == MetricKind::text) {
                const std::string valid = text::sanitizeUTF8(value);
                // The text is cleaned before it is shortened, so the character limit counts valid
                // characters and never splits a multi-byte sequence.
                values[i] = std::string(text::utf8CharacterPrefix(valid, metricsTextCharacterLimit));
            } else if (!cut) {
                values[i] = std::string(value);
            }
        }
        return true;
    });

    const auto slot = [&](std::string_view key) -> const std::optional<std::string>& {
        for (std::size_t i = 0; i < metricKeyCount; ++i)
            if (metricKeys[i].key == key)
                return values[i];
        // Reached only for a key missing from metricKeys. Every key asked for below is in the
        // table.
        static const std::optional<std::string> none;
        return none;
    };
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const auto& value = slot(key);
        // An empty value, which the scripts print when a figure is missing (for example
        // TW_MEM_USED=), reads as absent, not as 0.
        if (!value || value->empty())
            return std::nullopt;
        return parseNumber(*value);
    };
    const auto percent = [&](std::string_view key) { return inRange(number(key), 100.0); };
    // Sizes must lie between 0 and metricsSizeLimitGB and percentages between 0 and 100. A value
    // outside its range, such as TW_CPU=150, is left absent rather than clamped.
    const auto size = [&](std::string_view key) { return inRange(number(key), metricsSizeLimitGB); };
    const auto textValue = [&](std::string_view key) -> std::optional<std::string> {
        const auto& value = slot(key);
        if (!value || value->empty())
            return std::nullopt;
        return value;
    };

    RemoteSystemMetrics metrics;
    metrics.cpuPercent = percent("TW_CPU");
    metrics.memTotalGB = size("TW_MEM_TOTAL");
    metrics.memUsedGB = size("TW_MEM_USED");
    metrics.diskTotalGB = size("TW_DISK_TOTAL");
    metrics.diskFreeGB = size("TW_DISK_FREE");
    metrics.gpuName = textValue("TW_GPU_NAME");
    metrics.gpuUtilPercent = percent("TW_GPU_UTIL");
    metrics.gpuMemUsedGB = size("TW_GPU_MEM_USED");
    metrics.gpuMemTotalGB = size("TW_GPU_MEM_TOTAL");
    metrics.uptimeText = textValue("TW_UPTIME");
    metrics.fetchedAt = std::chrono::system_clock::now();
    // With no reply lines the figures are all absent, and the message tells the caller that the
    // output was unreadable, not merely empty.
    if (!anyReplyLine)
        metrics.errorMessage = "远程输出无法解析";
    return metrics;
}

// Both scripts print one TW_KEY=value line per figure; a figure the host
// cannot give is left empty or out.
const std::string& windowsMetricsScript()
{
    // Errors are silenced, so a failed query leaves its value empty. CPU falls back to 0 when the
    // processor query returns nothing. Memory is divided by 1MB, disk by 1GB and GPU memory by
    // 1024, each rounded to one decimal. The GPU name comes from the first video controller, and
    // GPU load and memory come only when the GPU tool exists and its first CSV line has at least
    // three fields.
    static const std::string script = R"TW($ErrorActionPreference='SilentlyContinue'
$cpu=(Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average
if ($null -eq $cpu) { $cpu = 0 }
$os=Get-CimInstance Win32_OperatingSystem
$tm=[math]::Round($os.TotalVisibleMemorySize/1MB,1)
$fm=[math]::Round($os.FreePhysicalMemory/1MB,1)
$um=[math]::Round($tm-$fm,1)
$drv=$env:SystemDrive
$d=Get-CimInstance Win32_LogicalDisk -Filter "DeviceID='$drv'"
$dt=[math]::Round($d.Size/1GB,1)
$df=[math]::Round($d.FreeSpace/1GB,1)
$span=(Get-Date)-$os.LastBootUpTime
$up="{0}d {1}h {2}m" -f [int]$span.TotalDays,$span.Hours,$span.Minutes
Write-Output "TW_CPU=$([math]::Round($cpu,1))"
Write-Output "TW_MEM_TOTAL=$tm"
Write-Output "TW_MEM_USED=$um"
Write-Output "TW_DISK_TOTAL=$dt"
Write-Output "TW_DISK_FREE=$df"
Write-Output "TW_UPTIME=$up"
$vc=(Get-CimInstance Win32_VideoController | Select-Object -First 1).Name
if ($vc) { Write-Output "TW_GPU_NAME=$vc" }
if (Get-Command nvidia-smi -ErrorAction SilentlyContinue) {
    $line=(nvidia-smi --query-gpu=utilization.gpu,memory.used,memory.total --format=csv,noheader,nounits 2>$null | Select-Object -First 1)
    if ($line) {
        $p=$line -split ','
        if ($p.Count -ge 3) {
            Write-Output "TW_GPU_UTIL=$($p[0].Trim())"
            Write-Output "TW_GPU_MEM_USED=$([math]::Round([double]$p[1].Trim()/1024,1))"
            Write-Output "TW_GPU_MEM_TOTAL=$([math]::Round([double]$p[2].Trim()/1024,1))"
        }
    }
})TW";
    return script;
}

// Runs under plain sh: a macOS branch and a Linux (/proc) branch.
const std::string& posixMetricsScript()
{
    // On Linux, CPU comes from two /proc/stat samples taken 1 s apart: busy = 1 − idle delta /
    // total delta, where fields 5 and 6 are idle and iowait. For example, a total delta of 400
    // with an idle delta of 300 gives 25.0. Memory used is column 2 minus column 7 of free -m, and
    // uptime is printed as "Nd Nh Nm". On macOS, CPU is user plus sys from the second top sample.
    static const std::string script = R"TW(if [ "$(uname)" = "Darwin" ]; then
  cpu=$(top -l 2 -n 0 -s 1 2>/dev/null | grep 'CPU usage' | tail -1 | awk '{for(i=1;i<=NF;i++){if($i=="user,")u=$(i-1);if($i=="sys,")s=$(i-1)}; gsub("%","",u);gsub("%","",s); printf "%.1f", u+s}')
  [ -z "$cpu" ] && cpu=0
  total=$(sysctl -n hw.memsize 2>/dev/null | awk '{printf "%.1f", $1/1073741824}')
  used=$(memory_pressure 2>/dev/null | awk '/System-wide memory free percentage/{gsub("%","",$NF); printf "%.1f", 0}')
  if command -v vm_stat >/dev/null 2>&1; then
    freepct=$(memory_pressure 2>/dev/null | awk '/free percentage/{gsub("%","",$NF); print $NF}')
    if [ -n "$freepct" ] && [ -n "$total" ]; then
      used=$(awk -v t="$total" -v f="$freepct" 'BEGIN{printf "%.1f", t*(1-f/100)}')
    fi
  fi
  disk=$(df -g / 2>/dev/null | awk 'NR==2{printf "%s %s", $2, $4}')
  up=$(uptime | sed -E 's/.*up ([^,]+(, [^,]+)?),.*/\1/' | tr -s ' ')
  echo "TW_CPU=$cpu"
  echo "TW_MEM_TOTAL=$total"
  echo "TW_MEM_USED=$used"
  echo "TW_DISK_TOTAL=$(echo $disk | awk '{print $1}')"
  echo "TW_DISK_FREE=$(echo $disk | awk '{print $2}')"
  echo "TW_UPTIME=$up"
else
  c1=$(grep '^cpu ' /proc/stat); sleep 1; c2=$(grep '^cpu ' /proc/stat)
  cpu=$(printf '%s\n%s\n' "$c1" "$c2" | awk 'NR==1{split($0,a," ");t1=a[2]+a[3]+a[4]+a[5]+a[6]+a[7]+a[8]+a[9];i1=a[5]+a[6]} NR==2{split($0,b," ");t2=b[2]+b[3]+b[4]+b[5]+b[6]+b[7]+b[8]+b[9];i2=b[5]+b[6]} END{dt=t2-t1;di=i2-i1;if(dt>0)printf "%.1f",(1-di/dt)*100;else print "0"}')
  mem=$(free -m 2>/dev/null | awk '/^Mem:/{printf "%.1f %.1f", $2/1024, ($2-$7)/1024}')
  disk=$(df -BG / 2>/dev/null | awk 'NR==2{gsub("G","",$2);gsub("G","",$4);printf "%s %s", $2, $4}')
  upd=$(awk '{d=int($1/86400);h=int(($1%86400)/3600);m=int(($1%3600)/60);printf "%dd %dh %dm",d,h,m}' /proc/uptime 2>/dev/null)
  echo "TW_CPU=$cpu"
  echo "TW_MEM_TOTAL=$(echo $mem | awk '{print $1}')"
  echo "TW_MEM_USED=$(echo $mem | awk '{print $2}')"
  echo "TW_DISK_TOTAL=$(echo $disk | awk '{print $1}')"
  echo "TW_DISK_FREE=$(echo $disk | awk '{print $2}')"
  echo "TW_UPTIME=$upd"
  if command -v nvidia-smi >/dev/null 2>&1; then
    line=$(nvidia-smi --query-gpu=utilization.gpu,memory.used,memory.total --format=csv,noheader,nounits 2>/dev/null | head -1)
    if [ -n "$line" ]; then
      echo "$line" | awk -F',' '{printf "TW_GPU_UTIL=%s\nTW_GPU_MEM_USED=%.1f\nTW_GPU_MEM_TOTAL=%.1f\n", $1+0, $2/1024, $3/1024}'
    fi
    echo "TW_GPU_NAME=$(nvidia-smi --query-gpu=name --format=csv,noheader 2>/dev/null | head -1)"
  fi
fi)TW";
    return script;
}

} // namespace RemoteCommandService
} // namespace tw

std::size_t std::hash<tw::QuickCommandSnippet>::operator()(const tw::QuickCommandSnippet& snippet) const noexcept
{
    std::size_t seed = 0;
    // Mixing folds the running seed, shifted both ways, into each field's hash. This makes the
    // result depend on field order, and equal snippets always hash equally.
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::string> text;
    mix(text(snippet.id));
    mix(text(snippet.title));
    mix(text(snippet.command));
    mix(static_cast<std::size_t>(snippet.symbol));
    mix(static_cast<std::size_t>(snippet.targetOS));
    // The flag enters as 0 or 1, so snippets that differ only in being disruptive still mix
    // different values.
    mix(snippet.isDisruptive ? 1 : 0);
    mix(text(snippet.hint));
    return seed;
}
