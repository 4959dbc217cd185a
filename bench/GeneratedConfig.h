#pragma once

// The configuration text the engine's benchmarks read: mostly managed hosts
// with a comment, forwards and extra directives; every tenth block a Match
// block and every tenth a wildcard block.

#include <cstdint>
#include <string>

namespace tw::bench {

// The blocks that give hosts managed hosts (eight blocks in ten are managed).
inline int blocksForHosts(std::int64_t hosts)
{
    return static_cast<int>(hosts * 10 / 8);
}

// blocks Host blocks: mostly managed hosts with a comment, forwards and extra
// directives; every tenth a Match block and every tenth a wildcard block.
// The hosts' addresses lie in firstOctet.0.0.0/8 (127 keeps them on loopback).
inline std::string generatedConfig(int blocks, int firstOctet = 10)
{
    std::string text = "Include ~/.ssh/config.d/*\n# generated\n\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        if (i % 10 == 3) {
            text += "Match host build-" + n + " exec \"test -f /tmp/x\"\n    User ci\n    ForwardAgent no\n\n";
        } else if (i % 10 == 7) {
            text += "Host *.zone-" + n + ".lan !skip-" + n + "\n    User ops\n    ServerAliveInterval 15\n\n";
        } else {
            text += "# machine " + n + "\n"
                    "Host box-" + n + " box-" + n + "-lan\n"
                    "    HostName " + std::to_string(firstOctet) + "." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "."
                    + std::to_string(i % 256) + "\n"
                    "    User dev\n"
                    "    Port " + std::to_string(2200 + i % 100) + "\n"
                    "    IdentityFile ~/.ssh/id_ed25519\n"
                    "    LocalForward 8888 localhost:8888\n"
                    "    LocalForward [::1]:" + std::to_string(9000 + i % 1000) + " [::1]:80\n"
                    "    DynamicForward 1080\n"
                    "    ControlMaster auto\n"
                    "    Compression yes\n"
                    "    SendEnv LANG LC_*\n"
                    "\n";
        }
    }
    return text;
}

} // namespace tw::bench
