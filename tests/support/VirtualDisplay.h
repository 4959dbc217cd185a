#pragma once

// A virtual X server (Xvfb) of its own on a display it picks, for running the
// desktop program as a user would.

#include <memory>
#include <string>

namespace tw::test {

class BackgroundCommand;

class VirtualDisplay {
public:
    // Starts the server and waits until it accepts clients; isRunning() says
    // whether it came up.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool isRunning() const { return m_server != nullptr; }
    // ":N", or empty when no server came up.
    const std::string& name() const { return m_name; }
    // The server's process, for measuring what drawing costs it; -1 when none runs.
    int serverPid() const;

    // The top-level windows, as `xwininfo -root -tree` lists them.
    std::string windowTree() const;
    // The program's main window is on screen: mapped and viewable (its class
    // names the program; the unmapped 1x1 leader window shares its title).
    bool mainWindowViewable() const { return !mainWindow().empty(); }
    // The id ("0x…") of that window, empty while there is none.
    std::string mainWindow() const;
    bool screenshot(const std::string& path) const;

private:
    std::string m_name;
    std::unique_ptr<BackgroundCommand> m_server;
};

} // namespace tw::test
