#pragma once

// What the store asks of the desktop it runs on. One implementation per
// platform; tests use a recording fake. Every call is made on the main thread
// except openUrl and openUrlText, which may wait for the opener and so run on
// a worker thread.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tw {

struct DesktopNotification {
    QString title;
    QString body;
    // Lets the notification service tell repeated drops apart.
    QString identifier;
    bool playDefaultSound = true;
};

// The outcome of handing something to another program; errorDescription is
// shown to the user after the action's own words.
struct PlatformActionResult {
    bool succeeded = true;
    QString errorDescription;

    static PlatformActionResult success() { return {}; }
    static PlatformActionResult failure(QString description) { return {false, std::move(description)}; }
};

using PlatformCompletion = std::function<void(const PlatformActionResult&)>;

// A remote-desktop (RDP) client installed on this machine.
struct RemoteDesktopClient {
    // Named in the toast once it has started: "Remmina", "FreeRDP".
    QString name;
    QString executable;

    bool operator==(const RemoteDesktopClient&) const = default;
};

class PlatformActions {
public:
    virtual ~PlatformActions() = default;

    // Replaces the clipboard's contents with one plain text.
    virtual void copyText(const QString& text) = 0;
    // Posts at once; a desktop without a notification service loses it quietly.
    virtual void postNotification(const DesktopNotification& notification) = 0;
    // True when the desktop took the URL. Called on any thread; may block.
    virtual bool openUrl(const QUrl& url) = 0;
    // The same for a URL given as text, for the URLs QUrl cannot hold (an rdp
    // URL's "full address=s:..." authority is no valid host to QUrl).
    virtual bool openUrlText(const QString& text)
    {
        const QUrl url(text, QUrl::StrictMode);
        return url.isValid() && openUrl(url);
    }
    // Starts the application at path. The completion may come later but always
    // arrives on the main thread, at most once.
    virtual void openApplication(const QString& path, PlatformCompletion completion) = 0;
    // Runs an executable script in the user's terminal emulator; same completion rules.
    virtual void openInTerminal(const QString& scriptPath, PlatformCompletion completion) = 0;
    // The RDP client installed now (looked up at each call), or none.
    virtual std::optional<RemoteDesktopClient> remoteDesktopClient() { return std::nullopt; }
    // Starts client on address ("host:port"); same completion rules.
    virtual void openRemoteDesktop(const RemoteDesktopClient& client, const QString& address,
                                   PlatformCompletion completion)
    {
        (void)address;
        if (completion)
            completion(PlatformActionResult::failure(QStringLiteral("无法启动 ") + client.name));
    }
};

} // namespace tw
