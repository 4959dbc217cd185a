#pragma once

// The desktop start: the application delegate that makes the one store,
// connects the tray icon, the HUD and the main window to it and builds the
// main menu, and the function that runs the whole program.

#include "App/MenuActionHandler.h"
#include "Store/AppStore.h"
#include "Ui/Windows/FloatingHUDController.h"
#include "Ui/Windows/MainWindowController.h"
#include "Ui/Windows/StatusBarController.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include <QMenuBar>

namespace tw {

class TidewatchAppDelegate : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Makes the store at launch; none: the user's own, monitoring on.
        std::function<std::unique_ptr<AppStore>()> makeStore;
        // Whether the desktop shows tray icons; none: Qt's answer.
        std::function<bool()> trayAvailable;
        // Builds the main window's content; none: the control centre.
        MainWindowController::ContentFactory mainWindowContent;
    };

    explicit TidewatchAppDelegate(Options options = {});
    ~TidewatchAppDelegate() override;

    // The launch order: store, menu target, tray icon, HUD, main window
    // controller and its open-window request, main menu, then the window.
    void applicationDidFinishLaunching();
    // Another start of the program: the main window comes back.
    void applicationShouldHandleReopen();
    // Back in front: outside edits of ~/.ssh/config are read in silently.
    void applicationDidBecomeActive();
    // At quit: the store's background work ends and every tunnel stops.
    void applicationWillTerminate();

    AppStore* store() const { return m_store.get(); }
    MenuActionHandler& menuHandler() { return m_menuHandler; }
    StatusBarController& statusBar() { return *m_statusBar; }
    FloatingHUDController& floatingHUD() { return m_floatingHUD; }
    MainWindowController& mainWindow() { return m_mainWindow; }
    QMenuBar* mainMenu() const { return m_mainMenu; }

private:
    QMenuBar* buildMainMenu();

    Options m_options;
    // Declared first so it dies last: the controllers hold it weakly.
    std::unique_ptr<AppStore> m_store;
    MenuActionHandler m_menuHandler;
    std::unique_ptr<StatusBarController> m_statusBar;
    FloatingHUDController m_floatingHUD;
    MainWindowController m_mainWindow;
    QPointer<QMenuBar> m_mainMenu;
};

// Runs the desktop program: one instance per user, SIGTERM and SIGINT as a
// normal quit. Returns the exit status.
int runDesktopApplication(int argc, char** argv);

} // namespace tw
