#pragma once

// The tray icon: the selected host's state as a glyph in its health colour,
// " alias · value" as its tooltip (trays here show no title), present exactly
// while the menu-bar setting is on and the desktop has a tray. A click
// toggles the popover beside the icon. Without a tray it keeps its state and
// shows nothing.

#include "Store/AppStore.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace tw {

class StatusBarController : public QObject {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 356;
    static constexpr int popoverHeight = 420;
    // How soon a missing tray is looked for again while the item is wanted; each
    // look that finds none waits twice as long, up to trayPollSlowdown times this.
    static constexpr int trayPollMs = 2000;
    static constexpr int trayPollSlowdown = 8;

    // What the item shows for the store's state.
    struct Label {
        ProbeHealth status = ProbeHealth::unknown;
        Symbol symbol = Symbol::linkCircle; // the state's glyph (unknown: a plain link)
        std::string title;    // " alias · value"
        QColor colour;        // the health colour the glyph is drawn in

        bool operator==(const Label&) const = default;
    };
    static Label label(const AppStore& store);

    // trayAvailable: whether the desktop shows tray icons; none: Qt's answer.
    explicit StatusBarController(std::function<bool()> trayAvailable = {}, QObject* parent = nullptr);
    ~StatusBarController() override;

    // Keeps the store weakly and follows it from now on.
    void attach(AppStore* store);

    // A tray that starts after the program is taken up within this interval.
    void setTrayPollInterval(int ms);
    // Looking for a tray that is not there (yet).
    bool isWaitingForTray() const;

    // The icon, present exactly while it is shown.
    QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    bool isTrayIconVisible() const;
    // The last label applied to the icon.
    const Label& currentLabel() const { return m_label; }

    // Opens a fresh popover, or closes the one that is open.
    void togglePopover();
    // The popover made at the last opening, while it exists.
    QWidget* popover() const { return m_popover; }

    // Where a popover of size goes for an icon at anchor: below it (above when
    // there is no room), centred on it, inside the screen's free area.
    static QRect popoverGeometry(const QRect& anchor, const QSize& size, const QRect& available);

private:
    void scheduleSync();
    void sync();
    void applyLabel(const Label& label);
    QRect anchorRect() const;
    void placePopover();

    std::function<bool()> m_trayAvailable;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    QPointer<QWidget> m_popover;
    QPointer<AppStore> m_store;
    Label m_label;
    bool m_syncQueued = false;
    QTimer* m_trayWatch;
    int m_trayPollMs = trayPollMs;
    // An outside click that closes the popover can be the click on the icon
    // itself; that click must not open it again.
    qint64 m_popoverClosedAtMs = -1;
};

} // namespace tw
