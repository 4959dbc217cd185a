/*
 * Starts a private Xvfb server, reads the display number it prints, then queries or captures that
 * display with X command-line tools. The constructor sets the display name and the owned server
 * together or leaves both empty, which isRunning and serverPid depend on. Each query runs a new
 * command against that name.
 */
#include "support/VirtualDisplay.h"

#include "support/TestCommand.h"

#include <chrono>
#include <vector>

namespace tw::test {

VirtualDisplay::VirtualDisplay()
{
    // Xvfb picks a free display itself (taking its lock atomically) and writes
    // the number once it accepts clients, so parallel runs never share one.
    auto server = std::make_unique<BackgroundCommand>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"});
    if (!server->launched())
        return;
    // Waits up to 30 seconds for a whole first line; an exit counts as failure even if a line
    // arrived.
    if (!waitUntil([&] { return server->standardOutput().find('\n') != std::string::npos || server->hasExited(); },
                   std::chrono::seconds(30))
        || server->hasExited())
        return;
    const std::string number = server->standardOutput().substr(0, server->standardOutput().find('\n'));
    // Only a digit string is accepted, so output "7" yields the name ":7".
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return;
    m_name = ":" + number;
    m_server = std::move(server);
}

VirtualDisplay::~VirtualDisplay() = default;

int VirtualDisplay::serverPid() const { return m_server ? m_server->pid() : -1; }

std::string VirtualDisplay::windowTree() const
{
    return runCommand({"xwininfo", "-root", "-tree", "-display", m_name}).standardOutput;
}

std::string VirtualDisplay::mainWindow() const
{
    const std::string tree = windowTree();
    std::size_t at = 0;
    while ((at = tree.find("(\"tidewatch\" \"Tidewatch\")  1120x740", at)) != std::string::npos) {
        // On the tree's first line rfind returns npos, and npos + 1 wraps to 0.
        const std::size_t lineStart = tree.rfind('\n', at) + 1;
        const std::size_t idStart = tree.find("0x", lineStart);
        const std::size_t idEnd = tree.find(' ', idStart);
        const std::string id = tree.substr(idStart, idEnd - idStart);
        if (runCommand({"xwininfo", "-display", m_name, "-id", id}).standardOutput.find("IsViewable")
            != std::string::npos)
            return id;
        // Continues after this id so another window with the same class and size can be checked.
        at = idEnd;
    }
    return {};
}

bool VirtualDisplay::screenshot(const std::string& path) const
{
    return runCommand({"xwd", "-root", "-silent", "-display", m_name, "-out", path}).succeeded();
}

} // namespace tw::test
