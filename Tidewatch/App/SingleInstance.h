#pragma once

// One desktop instance per user: two stores would supervise every tunnel
// twice. The first start holds a lock file and listens on a local socket in
// a folder only the user may enter (the runtime folder, else one under the
// user's own state folder); a later start hands it "show the window" over
// that socket and leaves. The instance touches both now and then, so a
// cleaner that removes old files leaves them alone, and puts back what is
// removed all the same.

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QTimer;

namespace tw {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        primary,   // this process is the instance; showRequested arrives here
        secondary, // the running instance was asked to show its window
        failed,    // neither: see errorText()
    };

    // folder: where the lock and the socket live; empty: runtimeFolder().
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands the request to whoever holds it. waitMs bounds
    // how long a secondary start waits for a primary that is still starting.
    Role claim(int waitMs = 10000);
    QString errorText() const { return m_error; }

    QString lockPath() const;
    QString socketPath() const;

    // PrivateFolder::runtimeFolder(): the tunnels' records live there too.
    static QString runtimeFolder();

    // How often the primary touches its lock and socket (and re-creates them
    // when gone): well inside the six hours after which a runtime folder's
    // files may be cleaned away.
    static constexpr int refreshIntervalMs = 60 * 60 * 1000;
    // Touches the lock and the socket now, re-creating whichever is gone.
    // The primary's timer calls it; false when one could not be restored.
    bool refresh();

signals:
    // Another start asked for the main window.
    void showRequested();

private:
    bool listen();
    void connectServer();
    bool askPrimary(int waitMs);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    QTimer* m_refreshTimer = nullptr;
    QString m_error;
};

} // namespace tw
