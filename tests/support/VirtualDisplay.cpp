#include "support/VirtualDisplay.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <chrono>
#include <vector>

namespace tw::test {

VirtualDisplay::VirtualDisplay(int firstNumber)
{
    for (int number = firstNumber; number < firstNumber + 60 && !m_server; ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (pathExists(socket) || pathExists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        auto server = std::make_unique<BackgroundCommand>(std::vector<std::string>{
            "Xvfb", ":" + std::to_string(number), "-screen", "0", "1440x900x24", "-nolisten", "tcp"});
        if (!server->launched())
            continue;
        if (waitUntil([&] { return pathExists(socket) || server->hasExited(); }, std::chrono::seconds(30))
            && !server->hasExited()) {
            m_name = ":" + std::to_string(number);
            m_server = std::move(server);
        }
    }
}

VirtualDisplay::~VirtualDisplay() = default;

std::string VirtualDisplay::windowTree() const
{
    return runCommand({"xwininfo", "-root", "-tree", "-display", m_name}).standardOutput;
}

bool VirtualDisplay::mainWindowViewable() const
{
    const std::string tree = windowTree();
    std::size_t at = 0;
    while ((at = tree.find("(\"tidewatch\" \"Tidewatch\")  1120x740", at)) != std::string::npos) {
        const std::size_t lineStart = tree.rfind('\n', at) + 1;
        const std::size_t idStart = tree.find("0x", lineStart);
        const std::size_t idEnd = tree.find(' ', idStart);
        const std::string id = tree.substr(idStart, idEnd - idStart);
        if (runCommand({"xwininfo", "-display", m_name, "-id", id}).standardOutput.find("IsViewable")
            != std::string::npos)
            return true;
        at = idEnd;
    }
    return false;
}

bool VirtualDisplay::screenshot(const std::string& path) const
{
    return runCommand({"xwd", "-root", "-silent", "-display", m_name, "-out", path}).succeeded();
}

} // namespace tw::test
