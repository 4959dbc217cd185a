#pragma once

// The words of the system's texts that name macOS-only things, and what the
// Linux build says instead. Every such replacement lives in this one table;
// the texts themselves stay as they are written and pass through linuxText
// where they are used. Stored names and formats never go through it.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

struct LinuxTextReplacement {
    std::string_view macText;
    std::string_view linuxText;
};

inline constexpr std::array<LinuxTextReplacement, 21> linuxTextReplacements{{
    // Scripts that run on the remote Windows machine: there "本机" would name
    // that machine, so the computer running Tidewatch is named instead.
    {"Mac 上的 Tidewatch", "Tidewatch 所在电脑上的 Tidewatch"},
    {"填到 Mac 的 Tidewatch 里", "填到 Tidewatch 所在电脑的 Tidewatch 里"},
    // The user's own computer.
    {"Windows 或 Mac 开启了", "Windows 或本机开启了"},
    {"Mac 侧", "本机侧"},
    {"Mac 睡眠或切换", "本机睡眠或切换"},
    {"Mac 换网或休眠", "本机换网或休眠"},
    {"Mac :", "本机 :"},
    {"→ Mac ", "→ 本机 "},
    {"Mac SOCKS5", "本机 SOCKS5"},
    {"先生成 Mac 公钥", "先生成本机公钥"},
    {"Mac 本机", "本机"},
    {"Mac 终端", "本机终端"},
    {"生成 Mac Ed25519", "生成本机 Ed25519"},
    {"已复制 Mac 公钥", "已复制本机公钥"},
    {"Mac 与 Windows", "本机与 Windows"},
    // The desktop's own pieces; the blank that set the Latin word off goes with it.
    {"发送 macOS 通知", "发送桌面通知"},
    {"macOS 通知", "桌面通知"},
    {"隐藏 Dock 图标", "隐藏任务栏图标"},
    {"Dock 图标", "任务栏图标"},
    // The terminal is whichever emulator the desktop has.
    {"已在 Terminal 打开", "已在终端打开"},
    // The places the Tailscale tool is looked for here.
    {"/Applications/Tailscale.app 或 /usr/bin/tailscale", "/usr/local/bin/tailscale、/usr/bin/tailscale 或 /usr/sbin/tailscale"},
}};

// text with every table entry replaced, each wherever it occurs.
inline std::string linuxText(std::string_view text)
{
    std::string out(text);
    for (const LinuxTextReplacement& entry : linuxTextReplacements) {
        for (std::size_t at = out.find(entry.macText); at != std::string::npos;
             at = out.find(entry.macText, at + entry.linuxText.size()))
            out.replace(at, entry.macText.size(), entry.linuxText);
    }
    return out;
}

} // namespace tw
