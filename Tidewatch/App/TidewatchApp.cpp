/*
 * Starts the desktop program and wires its parts together. runDesktopApplication picks the
 * platform, creates the QApplication, installs the quit-signal handling and claims the
 * single-instance lock; only the primary instance goes on to the look, the delegate and the event
 * loop. The delegate makes the store and attaches the status bar, the HUD and the main window to
 * it, then builds the menu bar. Every menu command goes through one MenuActionHandler that holds
 * the store pointer, except the Edit commands, which act on the focused text widget. Child process
 * groups still alive are ended after the loop returns.
 */
#include "App/TidewatchApp.h"

#include "App/ApplicationIdentity.h"
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "Platform/LinuxPlatformActions.h"
#include "Ui/DesignSystem/DarkLook.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/ApplicationQuit.h"

#include "TidewatchCore/Process/ProcessRunner.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <cstdio>
#include <cstdlib>

#ifndef TIDEWATCH_VERSION
// Used when the build defines no version; it is what the About box and the application version
// show.
#define TIDEWATCH_VERSION "0"
#endif

namespace tw {

namespace {

// The Edit commands act on whichever text field has the focus.
template <typename Fn>
bool onFocusedText(Fn fn)
{
    // The three checks run in order and fn is instantiated once per widget type, so any lambda
    // passed in must compile for QLineEdit, QTextEdit and QPlainTextEdit alike. With no focus
    // widget, or a non-text one, fn is never called and the result is false.
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        fn(line);
        return true;
    }
    if (auto* text = qobject_cast<QTextEdit*>(focus)) {
        fn(text);
        return true;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        fn(plain);
        return true;
    }
    return false;
}

bool focusIsText()
{
    // A no-op call keeps the list of widget types that count as text in one place.
    return onFocusedText([](auto*) {});
}

QAction* addItem(QMenu* menu, const QString& title, const QKeySequence& key, std::function<void()> action)
{
    // An empty key sequence leaves the item without a shortcut. The menu is the connection's
    // context, so the callback goes away with the menu.
    QAction* item = menu->addAction(title);
    if (!key.isEmpty())
        item->setShortcut(key);
    QObject::connect(item, &QAction::triggered, menu, [action = std::move(action)] { action(); });
    return item;
}

// Started from a menu, nobody reads standard error: the reason goes into a
// dialog as well, wherever there is a screen to show it on.
void tellStartFailure(const QString& reason)
{
    // On screenless platforms no dialog is built, and the standard-error line printed by the
    // caller is the only report.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tidewatch 无法启动"),
                    QStringLiteral("Tidewatch 无法建立单实例锁，已退出。"), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startFailureBox"));
    box.setInformativeText(reason);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

} // namespace

TidewatchAppDelegate::TidewatchAppDelegate(Options options)
    : m_options(std::move(options)), m_statusBar(std::make_unique<StatusBarController>(m_options.trayAvailable))
{
}

TidewatchAppDelegate::~TidewatchAppDelegate() = default;

void TidewatchAppDelegate::applicationDidFinishLaunching()
{
    // A factory in the options replaces the live store. Either way the store exists before any
    // attach call, because each part is handed its pointer.
    if (m_options.makeStore) {
        m_store = m_options.makeStore();
    } else {
        m_store = std::make_unique<AppStore>(
            true, AppStoreEnvironment::standard(std::make_shared<LinuxPlatformActions>()));
    }
    m_menuHandler.store = m_store.get();
    m_statusBar->attach(m_store.get());
    m_floatingHUD.attach(m_store.get());
    m_mainWindow.setContentFactory(m_options.mainWindowContent ? m_options.mainWindowContent
                                                               : [](AppStore& store) -> QWidget* {
                                                                     return new MainControlCenterView(store);
                                                                 });
    // The window asks the status bar on every query, so the answer follows the tray's current
    // state. The lambda captures this, which is safe because the window is a member of the
    // delegate.
    m_mainWindow.setTrayIconVisibleQuery([this] { return m_statusBar->isTrayIconVisible(); });
    m_mainWindow.attach(m_store.get());
    // The menu is built only after the handler's store is set, because its lambdas reach the store
    // through that handler.
    m_mainMenu = buildMainMenu();
    m_mainWindow.setMenuBar(m_mainMenu);
    // Freedesktop notifications need no permission: nothing to ask.
    m_mainWindow.showWindow();
}

void TidewatchAppDelegate::applicationShouldHandleReopen()
{
    m_mainWindow.showWindow();
}

void TidewatchAppDelegate::applicationDidBecomeActive()
{
    // The state-change connection is made before applicationDidFinishLaunching runs, so activation
    // can arrive while there is still no store.
    if (m_store)
        m_store->reloadConfigFromDisk();
}

void TidewatchAppDelegate::applicationWillTerminate()
{
    if (m_store)
        m_store->shutdown();
}

QMenuBar* TidewatchAppDelegate::buildMainMenu()
{
    auto* bar = new QMenuBar;
    bar->setObjectName(QStringLiteral("mainMenu"));
    // Menu lambdas capture this raw pointer, so they rely on the delegate outliving the menu bar.
    MenuActionHandler* handler = &m_menuHandler;

    QMenu* app = bar->addMenu(QStringLiteral("Tidewatch"));
    addItem(app, QStringLiteral("关于 Tidewatch"), {}, [this] {
        auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("关于 Tidewatch"),
                                    QStringLiteral("Tidewatch %1").arg(QStringLiteral(TIDEWATCH_VERSION)),
                                    QMessageBox::Ok, m_mainWindow.window());
        box->setObjectName(QStringLiteral("aboutBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    app->addSeparator();
    addItem(app, QStringLiteral("Tidewatch 设置…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
            [handler] { handler->openSettings(); });
    app->addSeparator();
    addItem(app, QStringLiteral("退出 Tidewatch"), QKeySequence(Qt::CTRL | Qt::Key_Q), [] { quitApplication(); });

    QMenu* edit = bar->addMenu(QStringLiteral("编辑"));
    QList<QAction*> editItems;
    editItems << addItem(edit, QStringLiteral("撤销"), QKeySequence(Qt::CTRL | Qt::Key_Z),
                         [] { onFocusedText([](auto* w) { w->undo(); }); });
    editItems << addItem(edit, QStringLiteral("重做"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
                         [] { onFocusedText([](auto* w) { w->redo(); }); });
    edit->addSeparator();
    editItems << addItem(edit, QStringLiteral("剪切"), QKeySequence(Qt::CTRL | Qt::Key_X),
                         [] { onFocusedText([](auto* w) { w->cut(); }); });
    editItems << addItem(edit, QStringLiteral("复制"), QKeySequence(Qt::CTRL | Qt::Key_C),
                         [] { onFocusedText([](auto* w) { w->copy(); }); });
    editItems << addItem(edit, QStringLiteral("粘贴"), QKeySequence(Qt::CTRL | Qt::Key_V),
                         [] { onFocusedText([](auto* w) { w->paste(); }); });
    editItems << addItem(edit, QStringLiteral("全选"), QKeySequence(Qt::CTRL | Qt::Key_A),
                         [] { onFocusedText([](auto* w) { w->selectAll(); }); });
    // Enabled only while a text field can take them.
    const auto updateEdit = [editItems] {
        // This runs once at build time so the items start in the right state. After that it runs
        // on every focus change, with the bar as context so the connection ends with the bar.
        const bool enabled = focusIsText();
        for (QAction* item : editItems)
            item->setEnabled(enabled);
    };
    updateEdit();
    connect(qApp, &QApplication::focusChanged, bar, updateEdit);

    QMenu* hostMenu = bar->addMenu(QStringLiteral("主机"));
    addItem(hostMenu, QStringLiteral("新建 SSH 主机…"), QKeySequence(Qt::CTRL | Qt::Key_N),
            [handler] { handler->newHost(); });
    hostMenu->addSeparator();
    // Ctrl+Return also runs the remote console's command; one action decides.
    QAction* terminal = addItem(hostMenu, QStringLiteral("终端 SSH 连接"), {}, [handler] { handler->commandReturn(); });
    // Both the main Return key and the keypad Enter go to commandReturn, which decides between the
    // terminal and the console command.
    terminal->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    addItem(hostMenu, QStringLiteral("编辑器远程开发"), QKeySequence(Qt::CTRL | Qt::Key_E),
            [handler] { handler->openEditor(); });
    addItem(hostMenu, QStringLiteral("启动 / 停止保活隧道"), QKeySequence(Qt::CTRL | Qt::Key_B),
            [handler] { handler->toggleTunnel(); });
    hostMenu->addSeparator();
    addItem(hostMenu, QStringLiteral("复制 ssh 命令"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
            [handler] { handler->copySSHCommand(); });
    addItem(hostMenu, QStringLiteral("复制主机地址"), {}, [handler] { handler->copyHostIP(); });
    addItem(hostMenu, QStringLiteral("打开 Tailscale"), {}, [handler] { handler->openTailscale(); });

    QMenu* view = bar->addMenu(QStringLiteral("视图"));
    const auto tabs = allCases<WorkspaceTab>();
    for (std::size_t index = 0; index < tabs.size(); ++index) {
        const int tag = static_cast<int>(index);
        // The tab at index i gets Ctrl plus the digit i+1. Index 0 gets Ctrl+1 and index 2 gets
        // Ctrl+3. Its title is the tab's raw value.
        QAction* item = addItem(view, QString::fromUtf8(rawValue(tabs[index]).data(), static_cast<qsizetype>(rawValue(tabs[index]).size())),
                                QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_1 + tag))),
                                [handler, tag] { handler->switchTab(tag); });
        // The tag is stored on the action as well, so it can be read back from the action itself.
        item->setData(tag);
    }
    view->addSeparator();
    addItem(view, QStringLiteral("立即刷新探测"), QKeySequence(Qt::CTRL | Qt::Key_R), [handler] { handler->refreshNow(); });

    QMenu* window = bar->addMenu(QStringLiteral("窗口"));
    addItem(window, QStringLiteral("关闭"), QKeySequence(Qt::CTRL | Qt::Key_W), [this] {
        // When no window of the program is active, the main window is the target. If that is
        // absent too, nothing happens.
        QWidget* target = QApplication::activeWindow();
        if (!target)
            target = m_mainWindow.window();
        if (target)
            target->close();
    });
    addItem(window, QStringLiteral("最小化"), QKeySequence(Qt::CTRL | Qt::Key_M), [this] {
        QWidget* target = QApplication::activeWindow();
        if (!target)
            target = m_mainWindow.window();
        if (target)
            target->showMinimized();
    });
    return bar;
}

int runDesktopApplication(int argc, char** argv)
{
    // Wayland ignores window positions and stay-on-top for ordinary clients.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication application(argc, argv);
    presentApplicationIdentity();
    QApplication::setApplicationVersion(QStringLiteral(TIDEWATCH_VERSION));
    // The main window hides or minimises instead of closing; only a quit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // Before anything starts, so a SIGTERM during start-up still quits through the loop.
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &application, [] { quitApplication(); });

    SingleInstance instance;
    switch (instance.claim()) {
    // A second start exits with status 0 once the lock shows another instance holds it.
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::failed:
        // The reason goes to standard error first, so it survives even where tellStartFailure
        // shows nothing.
        std::fprintf(stderr, "tidewatch: %s\n", instance.errorText().toLocal8Bit().constData());
        tellStartFailure(instance.errorText());
        return 1;
    case SingleInstance::Role::primary:
        break;
    }

    // Only the instance that stays needs the look; a second start just hands over.
    DarkLook::apply(application);
    // Default options: a live store and MainControlCenterView as the window content.
    TidewatchAppDelegate delegate;
    // The delegate is the context of each connection, so none of them fires after it is destroyed.
    QObject::connect(&instance, &SingleInstance::showRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &delegate,
                     [&delegate](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             delegate.applicationDidBecomeActive();
                     });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    // This is called only after the connections exist, so a show request or state change from this
    // point on reaches the delegate.
    delegate.applicationDidFinishLaunching();
    // aboutToQuit fires inside exec, so the store's shutdown runs before the child groups below
    // are ended.
    const int status = application.exec();
    // The store has ended its tunnels; what else still runs (a login check, a
    // remote command, a metrics poll, the hop ssh started for either) ends
    // now, within a second or so, rather than on its own time-out after us.
    endLiveChildGroups();
    return status;
}

} // namespace tw
