#pragma once

// The store's desktop on Linux: the Qt clipboard, the freedesktop
// notification service over D-Bus (bodies escaped for servers that read
// markup), the desktop's URL opener (xdg-open) and
// the user's terminal emulator. Nothing here ever blocks on the program it
// starts for longer than a short watch for an early failure, and nothing
// here ever kills what it started.

#include "Store/PlatformActions.h"

#include "TidewatchCore/Process/SubprocessEnv.h"

#include <QDBusMessage>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace tw {

class ReplyChannel;

class LinuxPlatformActions final : public PlatformActions {
public:
    struct Options {
        // Where xdg-open and the terminal emulators are looked for; none: the
        // PATH our children get, read at each call.
        std::optional<std::string> searchPath;
        // The user's $TERMINAL; none: read from our environment at each call.
        std::optional<std::string> terminalPreference;
        // The environment of every child; none: SubprocessEnv's, built at each call.
        std::optional<Environment> childEnvironment;
        // A named Qt D-Bus connection for notifications; empty: the session bus.
        QString dbusConnectionName;
        // How long a started terminal or URL opener is watched for an early
        // failure before it counts as started. A program still running then
        // has taken over (xdg-open may wait for the application it opened).
        double terminalGraceSeconds = 1.0;
        // Where RDP clients are looked for before the search path; none: the usual places.
        std::optional<std::vector<std::string>> remoteDesktopCandidates;
        double urlOpenerGraceSeconds = 1.5;
    };

    LinuxPlatformActions();
    explicit LinuxPlatformActions(Options options);
    ~LinuxPlatformActions() override;

    LinuxPlatformActions(const LinuxPlatformActions&) = delete;
    LinuxPlatformActions& operator=(const LinuxPlatformActions&) = delete;

    // Needs a QGuiApplication; without one (a command-line mode) nothing is copied.
    void copyText(const QString& text) override;
    void postNotification(const DesktopNotification& notification) override;
    // True when xdg-open (or, without it, Qt's desktop services) took the URL
    // and did not report a failure. Waits up to urlOpenerGraceSeconds: the
    // store calls it on a worker thread.
    bool openUrl(const QUrl& url) override;
    // The text as it is, once it reads as a URL at all.
    bool openUrlText(const QString& text) override;
    // There are no application bundles to open here: always a failure.
    void openApplication(const QString& path, PlatformCompletion completion) override;
    // x-terminal-emulator, else $TERMINAL, else the first common emulator
    // found; none found, one that cannot start or one that fails at once is a
    // failure.
    void openInTerminal(const QString& scriptPath, PlatformCompletion completion) override;
    // Remmina, else FreeRDP: first at the usual install places, then on the search path.
    std::optional<RemoteDesktopClient> remoteDesktopClient() override;
    // Remmina gets an rdp:// connection, FreeRDP a /v: server; a client that
    // cannot start or fails at once is a failure.
    void openRemoteDesktop(const RemoteDesktopClient& client, const QString& address,
                           PlatformCompletion completion) override;

    // --- The pieces, for tests ------------------------------------------------

    struct TerminalCommand {
        std::string executable;
        std::vector<std::string> arguments;
    };
    // Looked for after x-terminal-emulator and $TERMINAL, in this order.
    static const std::vector<std::string>& commonTerminalEmulators();
    // The arguments that make the emulator named by program (its file name
    // decides) run scriptPath as its one command.
    static std::vector<std::string> terminalArguments(const std::string& program, const std::string& scriptPath);
    // The emulator to use, or none.
    static std::optional<TerminalCommand> chooseTerminal(const std::string& scriptPath, const std::string& searchPath,
                                                         const std::optional<std::string>& terminalPreference);
    static const std::vector<std::string>& defaultRemoteDesktopCandidates();
    // The client for an executable (its file name decides), and the arguments
    // that connect it to address.
    static RemoteDesktopClient remoteDesktopClientAt(const std::string& executable);
    static std::vector<std::string> remoteDesktopArguments(const RemoteDesktopClient& client, const std::string& address);
    // Whether the notification server reads markup in a body (its
    // "body-markup" capability).
    enum class BodyMarkup { read, ignored };
    // The body as sent: outside text made fit to show (its lines kept), escaped
    // for a server that reads markup.
    static QString notificationBody(const QString& body, BodyMarkup markup);
    // The summary line a notification's title is sent as.
    static QString notificationSummary(const QString& title);
    // The org.freedesktop.Notifications Notify call for a notification.
    static QDBusMessage notificationMessage(const DesktopNotification& notification, BodyMarkup markup);

private:
    Environment childEnvironment() const;
    std::string searchPath(const Environment& environment) const;

    Options m_options;
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<ReplyChannel> m_channel;
};

} // namespace tw
