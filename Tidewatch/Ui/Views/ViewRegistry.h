#pragma once

// Where the screen-level views are plugged into the main window content and
// the snapshot pictures. Each view's developer registers a factory in
// registerStandardViews() (StandardViews.cpp); a slot without a factory simply
// shows nothing. Factories are called on the main thread.
//
//   ViewRegistry::shared().setTabFactory(WorkspaceTab::tunnels,
//       [](AppStore& store, QWidget* parent) { return new PortForwardMatrixView(store, parent); });
//
// A tab view is built when its tab becomes selected and deleted (deleteLater)
// when another tab is selected, so it starts from its defaults every time.

#include "TidewatchCore/Models.h"

#include <QPointer>

#include <array>
#include <functional>

class QDialog;
class QWidget;

namespace tw {

class AppStore;
class MainControlCenterView;

struct ViewRegistry {
    using TabFactory = std::function<QWidget*(AppStore& store, QWidget* parent)>;
    // The sidebar gets the content view for the modal state it shares with it
    // (new-host sheet, settings popover, delete confirmation).
    using SidebarFactory = std::function<QWidget*(AppStore& store, MainControlCenterView& content, QWidget* parent)>;
    // A window-modal dialog; closing it (accept, reject, done) ends the sheet.
    using SheetFactory = std::function<QDialog*(AppStore& store, QWidget* parent)>;
    // A frameless Qt::Popup widget; the content view places and shows it.
    using PopoverFactory = std::function<QWidget*(AppStore& store, QWidget* parent)>;
    // A plain view of the store (the HUD pill, the menu-bar popover).
    using ViewFactory = std::function<QWidget*(AppStore& store, QWidget* parent)>;

    std::array<TabFactory, 5> tabs;
    SidebarFactory sidebar;
    SheetFactory newHostSheet;
    PopoverFactory settingsPopover;
    ViewFactory floatingHUD;
    ViewFactory menuBarPopover;

    void setTabFactory(WorkspaceTab tab, TabFactory factory) { tabs[std::size_t(tab)] = std::move(factory); }
    const TabFactory& tabFactory(WorkspaceTab tab) const { return tabs[std::size_t(tab)]; }

    static ViewRegistry& shared();
};

// Registers every view the interface has; called once at start-up.
void registerStandardViews();

} // namespace tw
