#pragma once

// One desktop instance per user: two stores would supervise every tunnel
// twice. The first start holds a lock file and listens on a local socket in
// the user's runtime folder; a later start hands it "show the window" over
// that socket and leaves.

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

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

    // $XDG_RUNTIME_DIR/tidewatch, else an owner-only folder under /tmp.
    static QString runtimeFolder();

signals:
    // Another start asked for the main window.
    void showRequested();

private:
    bool listen();
    bool askPrimary(int waitMs);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    QString m_error;
};

} // namespace tw
