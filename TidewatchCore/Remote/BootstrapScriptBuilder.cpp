/*
 * Assembles paste-ready PowerShell and shell text that prepares a remote host, and holds the fixed
 * scripts and the table of connection drops. The pairing script is made by splicing caller data
 * between fixed raw-string pieces in the order head, escaped key, middle, user key path, tail,
 * done text, end. Each piece starts or stops inside a PowerShell string or array, so only that
 * order gives a well-formed script. The fixed texts are function-local statics built on the first
 * call, and every later call returns the same object.
 */
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <algorithm>

namespace tw::BootstrapScriptBuilder {

namespace {

// Makes text safe inside a PowerShell double-quoted string: "$" would start a
// variable or a $(...) subexpression, a backtick is the escape character, and
// PowerShell ends such a string at the ASCII quote and at the typographic
// quotes U+201C, U+201D and U+201E alike. A backtick before each keeps them literal.
std::string powerShellDoubleQuoted(std::string_view text)
{
    // These quotes are three-byte UTF-8 sequences, so they are matched as byte runs at position i,
    // not as single chars.
    static constexpr std::string_view typographicQuotes[] = {"\u201C", "\u201D", "\u201E"};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The single-byte specials are handled first. For example, a$b becomes a`$b and a"b
        // becomes a`"b.
        if (c == '`' || c == '$' || c == '"') {
            out += '`';
            out += c;
            continue;
        }
        bool quoted = false;
        for (std::string_view quote : typographicQuotes) {
            // substr clamps at the end of the text, so an incomplete quote sequence at the tail
            // does not match and its bytes are copied unchanged.
            if (text.substr(i, quote.size()) == quote) {
                out += '`';
                out += quote;
                // Steps over the rest of the quote's bytes, and the loop's ++i passes the last
                // one. A three-byte quote advances i by 2 here and by 1 at the end of the loop.
                i += quote.size() - 1;
                quoted = true;
                break;
            }
        }
        if (!quoted)
            out += c;
    }
    return out;
}

// Stops inside the opening double quote of the $pubKey assignment, so the escaped key must be
// appended right after this piece.
constexpr std::string_view pairingHead = R"TW(# 在 Windows 电脑按 Win + X → 打开「终端 (管理员)」粘贴并回车
$isAdmin = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
if (!$isAdmin) {
    Write-Host "❌ 请使用「终端 (管理员)」运行！" -ForegroundColor Red
} else {
    if (!(Get-Service sshd -ErrorAction SilentlyContinue)) {
        Write-Host "正在安装 OpenSSH Server（约需 1~2 分钟）..." -ForegroundColor Cyan
        Add-WindowsCapability -Online -Name OpenSSH.Server~~~~0.0.1.0 -ErrorAction SilentlyContinue | Out-Null
    }
    if (!(Get-Service sshd -ErrorAction SilentlyContinue)) {
        Write-Host "系统通道未装上，正在用 winget 备用通道自动安装 OpenSSH Server..." -ForegroundColor Yellow
        winget install --id Microsoft.OpenSSH.Preview --override "ADDLOCAL=Server" --accept-package-agreements --accept-source-agreements
    }

    New-Item -Path "HKLM:\SOFTWARE\OpenSSH" -Force | Out-Null
    New-ItemProperty -Path "HKLM:\SOFTWARE\OpenSSH" -Name DefaultShell -Value "C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe" -PropertyType String -Force | Out-Null

    $pubKey = ")TW";
// Closes the key string and opens the @( array of authorized_keys paths, so the user's quoted path
// becomes the array's first element.
constexpr std::string_view pairingMiddle = R"TW("
    foreach ($authFile in @()TW";
// Starts with the comma after the user's path and adds the administrators' key file. The script
// adds the key to each file that lacks it, strips inherited permissions from the administrators'
// file and grants only the two SIDs listed, opens TCP port 22 on every profile, sets sshd to start
// automatically and restarts it. It stops inside a Write-Host double-quoted string.
constexpr std::string_view pairingTail = R"TW(, "C:\ProgramData\ssh\administrators_authorized_keys")) {
        New-Item -ItemType Directory -Force -Path (Split-Path $authFile) | Out-Null
        if (!(Test-Path $authFile) -or !((Get-Content $authFile -Raw) -match [regex]::Escape($pubKey))) {
            Add-Content -Path $authFile -Value $pubKey -Encoding Ascii
        }
    }
    icacls.exe "C:\ProgramData\ssh\administrators_authorized_keys" /inheritance:r /grant '*S-1-5-32-544:F' /grant '*S-1-5-18:F' | Out-Null

    if (!(Get-NetFirewallRule -Name "OpenSSH-Server-In-TCP" -ErrorAction SilentlyContinue)) {
        New-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -DisplayName 'OpenSSH Server (sshd)' -Enabled True -Direction Inbound -Protocol TCP -Action Allow -LocalPort 22 -Profile Any | Out-Null
    } else {
        Set-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -Enabled True -Action Allow -Profile Any | Out-Null
    }

    Set-Service -Name sshd -StartupType 'Automatic'
    Restart-Service sshd -Force
    Get-Service sshd | Format-Table Status, Name, DisplayName -AutoSize
    Write-Host ")TW";
// Closes the Write-Host string holding the done text, and the else block that pairingHead opened
// after the administrator check.
constexpr std::string_view pairingEnd = R"TW(" -ForegroundColor Green
})TW";

} // namespace

std::string windowsAdminPairingScript(std::string_view macPublicKey, std::string_view windowsUser)
{
    // With no user, the $env:USERPROFILE reference is left unescaped so PowerShell expands it when
    // the script runs. A named user is escaped and placed under C:\Users: user a$b gives
    // "C:\Users\a`$b\.ssh\authorized_keys".
    const std::string userKeyPath = windowsUser.empty()
        ? std::string(R"("$env:USERPROFILE\.ssh\authorized_keys")")
        : "\"C:\\Users\\" + powerShellDoubleQuoted(windowsUser) + "\\.ssh\\authorized_keys\"";
    std::string script;
    script += pairingHead;
    script += powerShellDoubleQuoted(macPublicKey);
    script += pairingMiddle;
    script += userKeyPath;
    script += pairingTail;
    // The done text lands inside the Write-Host double-quoted string that pairingTail opened and
    // pairingEnd closes.
    script += DesktopTexts::pairingScriptDone;
    script += pairingEnd;
    return script;
}

std::string posixKeyDeployCommand(std::string_view macPublicKey, std::string_view alias)
{
    // ssh would read a leading "-" as an option, and with no target at all it
    // would take the remote command for the host.
    if (alias.empty() || alias.front() == '-')
        return "# 主机别名无效（为空或以 \"-\" 开头），未生成部署命令";
    const std::string_view target = alias;
    // printf, not echo: dash's echo turns a "\n" in the key's comment into a
    // line break, which would write a second line into authorized_keys.
    return "printf '%s\\n' " + text::shellQuoted(macPublicKey) + " | ssh " + text::shellWord(target)
        + " 'umask 077; mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys && echo "
          "Tidewatch-Key-Installed'";
}

const std::string& windowsAntiSleepScript()
{
    // The raw string lets Windows paths and quotes stand without C++ escaping. The script sets
    // only the plugged-in standby and hibernate timeouts to zero, and sets the two services to
    // start automatically, starting Tailscale only when that service exists.
    static const std::string script = R"TW(# Windows 管理员终端运行：插电时永不休眠 + 保证 Tailscale 与 sshd 开机自启
powercfg /change standby-timeout-ac 0
powercfg /change hibernate-timeout-ac 0
Set-Service -Name sshd -StartupType 'Automatic'
if (Get-Service Tailscale -ErrorAction SilentlyContinue) {
    Set-Service -Name Tailscale -StartupType 'Automatic'
    Start-Service Tailscale
}
Write-Host "✅ 已关闭插电睡眠，Tailscale 与 sshd 已设为开机自启。" -ForegroundColor Green)TW";
    return script;
}

const std::string& windowsEnableWoLScript()
{
    // Concatenated so that DesktopTexts::wakeOnLANScriptAddressLine sits inside a Write-Host
    // double-quoted string. The static is built once. The final adapter listing keeps adapters
    // that have a connector present or whose description matches the given pattern, then shows
    // their MAC addresses.
    static const std::string script = std::string(R"TW(# 在 Windows 电脑按 Win + X → 打开「终端 (管理员)」粘贴并回车
# 作用：开启网卡魔术包唤醒 (WoL) + 关闭会切断网卡供电的「快速启动」，最后列出 MAC 地址
$isAdmin = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
if (!$isAdmin) {
    Write-Host "❌ 请使用「终端 (管理员)」运行！" -ForegroundColor Red
} else {
    Get-NetAdapter -Physical -ErrorAction SilentlyContinue | ForEach-Object {
        try {
            Set-NetAdapterPowerManagement -Name $_.Name -WakeOnMagicPacket $true -ErrorAction Stop
            Write-Host "✅ $($_.Name): 魔术包唤醒已开启" -ForegroundColor Green
        } catch {
            Write-Host "⚠️ $($_.Name): 驱动不支持命令行开启，请到「设备管理器 → 网卡 → 电源管理」手动勾选" -ForegroundColor Yellow
        }
    }
    Set-ItemProperty -Path "HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Power" -Name HiberbootEnabled -Value 0 -ErrorAction SilentlyContinue
    Write-Host "✅ 已关闭 Windows 快速启动（否则关机后网卡断电收不到魔术包）" -ForegroundColor Green
    Write-Host ""
    Write-Host ")TW") + std::string(DesktopTexts::wakeOnLANScriptAddressLine) + R"TW(" -ForegroundColor Cyan
    Get-NetAdapter -Physical -ErrorAction SilentlyContinue | Where-Object { $_.ConnectorPresent -or $_.InterfaceDescription -match 'Ethernet|PCIe|Realtek|Intel' } | Format-Table Name, Status, MacAddress, InterfaceDescription -AutoSize
    Write-Host "提示：主板 BIOS 里还需开启 Wake-on-LAN / PCIe Device Power On（通常在 Advanced 或 Power 菜单）" -ForegroundColor Yellow
})TW";
    return script;
}

const std::string& clashTunBypassSnippet()
{
    static const std::string snippet = std::string(DesktopTexts::tunBypassFirstLine) + R"TW(
tun:
  route-exclude-address:
    - 100.64.0.0/10
rules:
  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve
  - DOMAIN-SUFFIX,)TW" + std::string(magicDNSSuffix) + ",DIRECT";
    return snippet;
}

const std::vector<DropPreventionScenario>& dropScenarios()
{
    // Built once by an immediately invoked lambda. The order is the listing order: win-sleep,
    // mac-sleep-wifi, tun-hijack, derp-jitter, win-reboot. Entries that name the domain or use
    // DesktopTexts are concatenated at that one initialisation.
    static const std::vector<DropPreventionScenario> table = [] {
        std::vector<DropPreventionScenario> scenarios{
        {"win-sleep", "Windows 自动休眠 / 合盖睡眠",
         std::string(DesktopTexts::windowsSleepTrigger),
         "在 Windows 运行防休眠脚本（插电时 standby-timeout-ac 设为 0），并保证 sshd 与 Tailscale 服务为 Automatic。",
         Symbol::moonZzzFill},
        {"mac-sleep-wifi", std::string(DesktopTexts::localSleepTitle), std::string(DesktopTexts::localSleepTrigger),
         "已为你配置 ServerAliveInterval 30 + ServerAliveCountMax 3（90 秒自动断开僵尸连接）及 ControlMaster 断后秒重连。",
         Symbol::wifiExclamationmark},
        {"tun-hijack", "代理软件 TUN 模式劫持 Tailscale 网段",
         "Clash / Surge / Shadowrocket 开启接管全局路由后，可能把 100.64.0.0/10 流量错误送进代理节点导致握手失败。",
         "在代理软件中将 100.64.0.0/10 与 *." + std::string(magicDNSSuffix) + " 加入绕过/直连列表（旁侧提供一键复制 YAML）。",
         Symbol::networkBadgeShieldHalfFilled},
        {"derp-jitter", "双端对称 NAT 走 DERP 中继抖动",
         "无法 P2P 打洞时走 HKG 等中继服务器，公网切换瞬间可能引发几十毫秒到数百毫秒抖动。",
         "在 Tidewatch 实时监控页观察「P2P 直连 vs DERP 中继」标签；使用后台保活隧道可自动退避重连。",
         Symbol::arrowTriangle2Circlepath},
        {"win-reboot", "Windows 系统更新重启 / 账户切换",
         "Windows 自动更新重启后，若未将 sshd 与 Tailscale 设为开机自启或未把公钥写入管理员目录，SSH 将连不上。",
         "配对脚本已同时写入 C:\\ProgramData\\ssh\\administrators_authorized_keys 与开机自启服务，无需手动登录桌面即可 SSH。",
         Symbol::arrowClockwiseCircleFill},
        };
        return scenarios;
    }();
    return table;
}

} // namespace tw::BootstrapScriptBuilder
