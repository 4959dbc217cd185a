#pragma once

// The program's texts were first written for another desktop. Where one of
// them names a piece of that desktop, this build puts the Linux word in its
// place, and only that word:
//
//   "Mac" meaning the user's own computer   "本机" ("Mac 本机" is "本机" too)
//   "Mac 终端"                              "本机终端"
//   "Dock 图标"                             "任务栏图标"
//   "macOS 通知"                            "桌面通知"
//   "顶部菜单栏" (the status bar)           "托盘"
//
// and a blank that set the Latin word off from a Chinese character goes with
// it ("在 Mac 终端粘贴执行" reads "在本机终端粘贴执行"). A script read on the
// remote machine can't say "本机" for the computer running Tidewatch: it
// says "Tidewatch 所在电脑" instead.
//
// Every such text is in this one table, as first written beside as shown,
// and the code shows it by its name; nothing is rewritten at run time. Stored
// names and formats (settings keys, the report's macPublicKey) never change.

#include <array>
#include <string_view>

namespace tw::DesktopTexts {

// Where a text is read.
enum class Reader {
    local,  // on this computer: "本机" is this computer
    remote, // on the machine being set up (a script): "本机" would be that one
};

struct Text {
    std::string_view written;
    std::string_view shown;
    Reader reader = Reader::local;

    constexpr operator std::string_view() const { return shown; }
};

// --- Pairing tab ---------------------------------------------------------------------

inline constexpr Text keyCardTitle{"Mac 本机 Ed25519 免密公钥", "本机 Ed25519 免密公钥"};
inline constexpr Text keyCopied{"已复制 Mac 公钥", "已复制本机公钥"};
inline constexpr Text deployCommandSubtitle{
    "在 Mac 终端粘贴执行，输入一次远程登录密码即可把上方公钥写入远端 ~/.ssh/authorized_keys",
    "在本机终端粘贴执行，输入一次远程登录密码即可把上方公钥写入远端 ~/.ssh/authorized_keys"};
inline constexpr Text windowsScriptNeedsKey{"请先在上方卡片生成 Mac Ed25519 公钥，脚本会自动填入。",
                                            "请先在上方卡片生成本机 Ed25519 公钥，脚本会自动填入。"};
inline constexpr Text deployCommandNeedsKey{"请先在上方卡片生成 Mac Ed25519 公钥，命令会自动填入。",
                                            "请先在上方卡片生成本机 Ed25519 公钥，命令会自动填入。"};
inline constexpr Text wakeOnLANNote{
    "WoL 需同一局域网内广播生效；Mac 与 Windows 不在同一局域网时请改用路由器/智能插座方案。",
    "WoL 需同一局域网内广播生效；本机与 Windows 不在同一局域网时请改用路由器/智能插座方案。"};
inline constexpr Text repairCardTitle{"Mac 本机一键修复工具箱", "本机一键修复工具箱"};

// --- Fault-fix banner and tray popover -------------------------------------------------

inline constexpr Text createKeyButton{"先生成 Mac 公钥", "先生成本机公钥"};

// --- Settings --------------------------------------------------------------------------

inline constexpr Text trayIconSwitch{"显示顶部菜单栏实时图标", "显示托盘实时图标"};
inline constexpr Text notifySwitch{"链路中断时发送 macOS 通知", "链路中断时发送桌面通知"};
inline constexpr Text hideTaskbarIconSwitch{"关闭主窗口时隐藏 Dock 图标", "关闭主窗口时隐藏任务栏图标"};

// --- Tunnels ---------------------------------------------------------------------------

inline constexpr Text localPortPlaceholder{"Mac端口", "本机端口"};
// The beginnings and middle of a forward's description.
inline constexpr Text localForwardFrom{"Mac :", "本机 :"};
inline constexpr Text remoteForwardTo{" → Mac ", " → 本机 "};
inline constexpr Text socksForwardFrom{"Mac SOCKS5 :", "本机 SOCKS5 :"};

// --- Snippets, scripts and the drop scenarios -------------------------------------------

inline constexpr Text tunBypassFirstLine{
    "# 若 Windows 或 Mac 开启了 Clash / Mihomo TUN 虚拟网卡，把下面规则加入覆写防止劫持 Tailscale：",
    "# 若 Windows 或本机开启了 Clash / Mihomo TUN 虚拟网卡，把下面规则加入覆写防止劫持 Tailscale："};
inline constexpr Text windowsSleepTrigger{
    "Windows 长时间无键盘操作进入睡眠后，Tailscale 与 sshd 会全部暂停，Mac 侧直接出现超时无响应。",
    "Windows 长时间无键盘操作进入睡眠后，Tailscale 与 sshd 会全部暂停，本机侧直接出现超时无响应。"};
inline constexpr Text localSleepTitle{"Mac 睡眠或切换 Wi-Fi / 热点", "本机睡眠或切换 Wi-Fi / 热点"};
inline constexpr Text localSleepTrigger{"Mac 换网或休眠醒来时，旧 TCP 连接的套接字已失效，交互式终端会短暂卡死。",
                                        "本机换网或休眠醒来时，旧 TCP 连接的套接字已失效，交互式终端会短暂卡死。"};
inline constexpr Text pairingScriptDone{"✅ 完成！只要上面 Status 是 Running，Mac 上的 Tidewatch 会立刻变绿！",
                                        "✅ 完成！只要上面 Status 是 Running，Tidewatch 所在电脑上的 Tidewatch 会立刻变绿！",
                                        Reader::remote};
inline constexpr Text wakeOnLANScriptAddressLine{"===== 把下面的有线网卡 MAC 地址填到 Mac 的 Tidewatch 里 =====",
                                                 "===== 把下面的有线网卡 MAC 地址填到 Tidewatch 所在电脑的 Tidewatch 里 =====",
                                                 Reader::remote};

// --- Pictures ----------------------------------------------------------------------------

inline constexpr Text popoverPictureCaption{"顶部菜单栏控制中心弹出面板", "托盘控制中心弹出面板"};

// Every entry, in the order above.
inline constexpr std::array all{
    &keyCardTitle,       &keyCopied,          &deployCommandSubtitle, &windowsScriptNeedsKey, &deployCommandNeedsKey,
    &wakeOnLANNote,      &repairCardTitle,    &createKeyButton,       &trayIconSwitch,        &notifySwitch,
    &hideTaskbarIconSwitch, &localPortPlaceholder, &localForwardFrom, &remoteForwardTo,       &socksForwardFrom,
    &tunBypassFirstLine, &windowsSleepTrigger, &localSleepTitle,      &localSleepTrigger,     &pairingScriptDone,
    &wakeOnLANScriptAddressLine, &popoverPictureCaption,
};

} // namespace tw::DesktopTexts
