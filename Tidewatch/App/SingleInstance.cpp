#include "App/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include "TidewatchCore/Files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace {

constexpr const char* showRequest = "show\n";
constexpr const char* acknowledgement = "ok\n";

// A folder only this user can enter, with its missing parents (made 0700
// too). An existing one must be a folder of ours, not a link; one of ours
// that others may enter is tightened. Why not, else empty.
QString ensurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        try {
            createDirectories(native.toStdString(), 0700);
        } catch (const std::exception& error) {
            return QStringLiteral("cannot create the folder %1 for the instance lock: %2")
                .arg(path, QString::fromLocal8Bit(error.what()));
        }
        if (::lstat(native.constData(), &info) != 0)
            return QStringLiteral("cannot use the folder %1 for the instance lock: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("refusing the folder %1 for the instance lock: it is a symbolic link").arg(path);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("refusing %1 for the instance lock: it is not a folder").arg(path);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("refusing the folder %1 for the instance lock: it belongs to another user (uid %2)")
            .arg(path)
            .arg(info.st_uid);
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return QStringLiteral("cannot make the folder %1 private to its owner: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

// Sets a file's times to now without following a link; false when it is gone.
bool touch(const QString& path)
{
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isSocket(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), m_folder(folder.isEmpty() ? runtimeFolder() : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/tidewatch");
    // A shared folder such as /tmp would let another user take the name
    // first; the user's own home is theirs alone. Relative values are
    // ignored, as the XDG rules ask.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return QString::fromLocal8Bit(state) + QStringLiteral("/tidewatch");
    return QDir::homePath() + QStringLiteral("/.local/state/tidewatch");
}

QString SingleInstance::lockPath() const
{
    return m_folder + QStringLiteral("/instance.lock");
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/instance.socket");
}

SingleInstance::Role SingleInstance::claim(int waitMs)
{
    if (const QString problem = ensurePrivateFolder(m_folder); !problem.isEmpty()) {
        m_error = problem;
        return Role::failed;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead holder makes the lock stale, never its age: the first
    // instance may run for weeks.
    m_lock->setStaleLockTime(0);

    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (m_lock->tryLock(0)) {
            if (!listen())
                return Role::failed;
            m_refreshTimer = new QTimer(this);
            connect(m_refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
            m_refreshTimer->start(refreshIntervalMs);
            return Role::primary;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_error = QStringLiteral("cannot create the instance lock %1").arg(lockPath());
            return Role::failed;
        }
        if (askPrimary(static_cast<int>(deadline.remainingTime())))
            return Role::secondary;
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("another Tidewatch holds %1 but does not answer").arg(lockPath());
            return Role::failed;
        }
        // The holder is still starting (not listening yet) or just quit.
        QThread::msleep(25);
    }
}

bool SingleInstance::refresh()
{
    if (!m_lock || !m_server)
        return false;
    // The whole folder may have been cleaned away.
    if (const QString problem = ensurePrivateFolder(m_folder); !problem.isEmpty()) {
        m_error = problem;
        return false;
    }
    bool restored = true;
    if (!touch(lockPath())) {
        // Gone: take it again, or a second start would find no holder.
        m_lock->unlock();
        restored = m_lock->tryLock(0);
        if (!restored)
            m_error = QStringLiteral("cannot re-create the instance lock %1").arg(lockPath());
    }
    if (!isSocket(socketPath()) || !touch(socketPath())) {
        m_server->close();
        if (!listen())
            restored = false;
    }
    return restored;
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath());
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connectServer();
    }
    if (!m_server->listen(socketPath())) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), m_server->errorString());
        return false;
    }
    return true;
}

void SingleInstance::connectServer()
{
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                while (peer->canReadLine()) {
                    if (peer->readLine() == showRequest) {
                        emit showRequested();
                        peer->write(acknowledgement);
                        peer->flush();
                    }
                }
                // Nobody sends more than a line or two.
                if (peer->bytesAvailable() > 256)
                    peer->abort();
            });
        }
    });
}

bool SingleInstance::askPrimary(int waitMs)
{
    if (waitMs <= 0)
        return false;
    QDeadlineTimer deadline(waitMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    // The answer comes once the window is shown, so a caller that leaves
    // after this knows the window is there.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine() == acknowledgement;
}

} // namespace tw
