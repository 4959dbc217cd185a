/*
 * Creates the main window lazily and decides what a close does with it. attach remembers the store
 * and registers a callback that calls showWindow through a QPointer, so the callback does nothing
 * once the controller is gone. The Window subclass ignores every close event and hands it to
 * handleClose. handleClose picks hide or minimise through closeOutcome, then emits windowClosed.
 * The destructor deletes the window.
 */
#include "Ui/Windows/MainWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>

namespace tw {

// Refuses to close: the controller hides or minimises it instead.
class MainWindowController::Window final : public QMainWindow {
public:
    explicit Window(MainWindowController& controller) : m_controller(controller) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event keeps the window and its content alive; the controller then hides or
        // minimises it.
        event->ignore();
        m_controller.handleClose();
    }

private:
    MainWindowController& m_controller;
};

MainWindowController::CloseOutcome MainWindowController::closeOutcome(const TidewatchSettings& settings,
                                                                      bool trayIconVisible)
{
    // All three must hold: with the setting on but the tray icon not showing, the window is
    // minimised instead.
    if (settings.showMenuBarItem && settings.hideDockWhenClosed && trayIconVisible)
        return CloseOutcome::hide;
    return CloseOutcome::minimise;
}

MainWindowController::MainWindowController(QObject* parent) : QObject(parent) {}

MainWindowController::~MainWindowController()
{
    delete m_window;
}

void MainWindowController::attach(AppStore* store)
{
    m_store = store;
    if (!store)
        return;
    // The store's callback may outlive the controller, so it checks the guarded pointer before
    // use.
    QPointer<MainWindowController> self(this);
    store->setOnOpenMainWindowRequested([self] {
        if (self)
            self->showWindow();
    });
}

void MainWindowController::setMenuBar(QMenuBar* menuBar)
{
    m_menuBar = menuBar;
    // Before the window exists the menu bar is only kept; createWindow installs it.
    if (m_window && menuBar)
        m_window->setMenuBar(menuBar);
}

void MainWindowController::setContentFactory(ContentFactory factory)
{
    m_contentFactory = std::move(factory);
}

void MainWindowController::setTrayIconVisibleQuery(std::function<bool()> query)
{
    m_trayIconVisible = std::move(query);
}

void MainWindowController::showWindow()
{
    if (!m_store)
        return;
    if (!m_window)
        createWindow();
    // A plain show does not restore a minimised window, so showNormal is used for that case.
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void MainWindowController::createWindow()
{
    auto* window = new Window(*this);
    window->setObjectName(QStringLiteral("mainWindow"));
    window->setWindowTitle(QStringLiteral("Tidewatch"));
    window->setMinimumSize(minimumWidth, minimumHeight);
    window->resize(initialWidth, initialHeight);
    if (m_menuBar)
        window->setMenuBar(m_menuBar);

    // With no factory, or a factory that returns null, an empty widget fills the window.
    QWidget* content = m_contentFactory ? m_contentFactory(*m_store) : nullptr;
    if (!content)
        content = new QWidget;
    if (content->objectName().isEmpty())
        content->setObjectName(QStringLiteral("mainWindowContent"));
    // The window's size rules hold, not what the content would like.
    content->setMinimumSize(0, 0);
    window->setCentralWidget(content);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window->size());
        // Centres on the primary screen's available area: for 1920×1040 at the origin, the
        // 1120×740 frame gets its top-left at (400, 150).
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    m_window = window;
}

void MainWindowController::handleClose()
{
    if (!m_window)
        return;
    // Without a query the tray icon counts as hidden, so a close minimises.
    const bool trayVisible = m_trayIconVisible && m_trayIconVisible();
    // If the store is gone, default settings decide the outcome.
    const TidewatchSettings settings = m_store ? m_store->settings() : TidewatchSettings{};
    const CloseOutcome outcome = closeOutcome(settings, trayVisible);
    if (outcome == CloseOutcome::hide)
        m_window->hide();
    else
        m_window->showMinimized();
    emit windowClosed(outcome);
}

} // namespace tw
