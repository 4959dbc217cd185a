#pragma once

// Owns the one main window: made on the first showWindow() once a store
// exists, then kept and reused, so its content keeps its state. Closing it
// never destroys it; whether it hides or minimises depends on whether the
// program stays reachable without it.

#include "Store/AppStore.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <functional>

#include <QMenuBar>

namespace tw {

class MainWindowController : public QObject {
    Q_OBJECT

public:
    static constexpr int initialWidth = 1120;
    static constexpr int initialHeight = 740;
    static constexpr int minimumWidth = 980;
    static constexpr int minimumHeight = 660;

    // What a close does with the window.
    enum class CloseOutcome { hide, minimise };
    // Hidden only when a tray icon really shows (so the program can be found
    // again) and the user asked for it; otherwise it stays on the taskbar.
    static CloseOutcome closeOutcome(const TidewatchSettings& settings, bool trayIconVisible);

    // Builds the window's content on the store.
    using ContentFactory = std::function<QWidget*(AppStore& store)>;

    explicit MainWindowController(QObject* parent = nullptr);
    ~MainWindowController() override;

    // Keeps the store weakly and makes its open-window request show this window.
    void attach(AppStore* store);
    // Shows and raises the window, making it first when needed; nothing without a store.
    void showWindow();

    // Set before the first showWindow(); the window takes ownership of the menu bar.
    void setMenuBar(QMenuBar* menuBar);
    void setContentFactory(ContentFactory factory);
    // Asked at each close; none: no tray icon.
    void setTrayIconVisibleQuery(std::function<bool()> query);

    // The window, none before the first showWindow().
    QMainWindow* window() const { return m_window; }
    AppStore* store() const { return m_store; }

signals:
    // After each close request, with what was done.
    void windowClosed(CloseOutcome outcome);

private:
    class Window;
    void createWindow();
    void handleClose();

    QPointer<QMainWindow> m_window;
    QPointer<AppStore> m_store;
    QPointer<QMenuBar> m_menuBar;
    ContentFactory m_contentFactory;
    std::function<bool()> m_trayIconVisible;
};

} // namespace tw
