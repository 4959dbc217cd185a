/*
 * Carries out the main menu's commands against a weakly held store. Host commands act on the
 * store's selected host. New-host and settings requests first run the main window callback, if one
 * is set, and then raise a pending flag on the store.
 */
#include "App/MenuActionHandler.h"

#include "Store/Launchers.h"
#include "Ui/Windows/CommandReturn.h"

#include <QAbstractButton>
#include <QApplication>

namespace tw {

MenuActionHandler::MenuActionHandler(QObject* parent) : QObject(parent) {}

std::string MenuActionHandler::sshCommandText(const std::string& alias)
{
    return Launchers::sshCommand(alias);
}

void MenuActionHandler::newHost()
{
    if (!store)
        return;
    // The window comes forward first, so the sheet opens over it and not behind.
    if (store->onOpenMainWindowRequested())
        store->onOpenMainWindowRequested()();
    // The flag is only a request left on the store; the window that shows the sheet picks it up.
    store->setPendingNewHostRequest(true);
}

void MenuActionHandler::openSettings()
{
    if (!store)
        return;
    if (store->onOpenMainWindowRequested())
        store->onOpenMainWindowRequested()();
    store->setPendingSettingsRequest(true);
}

void MenuActionHandler::connectTerminal()
{
    if (!store)
        return;
    if (const auto host = store->selectedHost())
        store->openTerminalSSH(*host);
}

void MenuActionHandler::openEditor()
{
    if (!store)
        return;
    if (const auto host = store->selectedHost())
        store->openInEditor(*host);
}

void MenuActionHandler::toggleTunnel()
{
    if (!store)
        return;
    if (const auto host = store->selectedHost())
        store->toggleTunnel(host->id);
}

void MenuActionHandler::copySSHCommand()
{
    if (!store)
        return;
    const auto host = store->selectedHost();
    if (!host)
        return;
    const std::string alias = host->primaryAlias();
    store->copyToClipboard(sshCommandText(alias), "已复制 ssh " + alias);
}

void MenuActionHandler::copyHostIP()
{
    if (!store)
        return;
    const auto host = store->selectedHost();
    if (!host)
        return;
    // Copies the resolved target host of the host's SSH entry, not its alias, and the same text
    // goes into the confirmation message.
    const std::string address = store->sshHost(*host).effectiveTargetHost();
    store->copyToClipboard(address, "已复制 " + address);
}

void MenuActionHandler::refreshNow()
{
    if (store)
        store->probeSelectedNow();
}

void MenuActionHandler::openTailscale()
{
    if (store)
        store->openTailscaleApp();
}

void MenuActionHandler::switchTab(int tag)
{
    if (!store)
        return;
    // The tag indexes WorkspaceTab's cases in declaration order. With N cases, a tag of -1 or N is
    // dropped before the cast, so it never reads past the list.
    const auto tabs = allCases<WorkspaceTab>();
    if (tag < 0 || static_cast<std::size_t>(tag) >= tabs.size())
        return;
    store->setSelectedTab(tabs[static_cast<std::size_t>(tag)]);
}

void MenuActionHandler::commandReturn()
{
    // Running the focused field's button comes first; only when no such button is found does the
    // shortcut open a terminal to the selected host.
    if (QAbstractButton* run = commandReturnButton(QApplication::focusWidget())) {
        run->click();
        return;
    }
    connectTerminal();
}

} // namespace tw
