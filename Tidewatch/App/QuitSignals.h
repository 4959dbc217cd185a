#pragma once

// SIGTERM and SIGINT become an ordinary quit of the event loop, so the code
// that runs at quit (the store's shutdown, which ends every tunnel) runs for
// a logout or a kill too. The handler only writes a byte into a pipe; the
// event loop reads it. Until the event loop runs, the signal ends the
// program at once (its children with it), however long the start takes.

#include <QObject>

class QSocketNotifier;

namespace tw {

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; the last instance made is the one that hears them.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

signals:
    // Delivered on the event loop with the signal's number.
    void quitRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
    int m_fds[2] = {-1, -1};
};

} // namespace tw
