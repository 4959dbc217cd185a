// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/FloatingPillHUDView.h"
#include "Ui/Views/HostConfigStudioView.h"
#include "Ui/Views/LiveTelemetryView.h"
#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/Views/PairingAndGuideView.h"
#include "Ui/Views/PortForwardMatrixView.h"
#include "Ui/Views/RemoteControlView.h"
#include "Ui/Views/ViewRegistry.h"

#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/Sidebar/NewHostSheet.h"
#include "Ui/DesignSystem/LiquidGlassButton.h"
#include "Ui/Sidebar/SettingsPopoverView.h"
#include "Ui/Windows/MainControlCenterView.h"

namespace tw {

// Fills the shared registry's slots with factories. Each lambda only constructs its view from the
// store and parent, so nothing is built until the registry's user calls a factory. Calling this
// again overwrites every slot set here.
void registerStandardViews()
{
    ViewRegistry& registry = ViewRegistry::shared();
    // Tab factories go into the registry's five-slot array at the tab's index; the five tabs set
    // here are telemetry, config, tunnels, control and pairing.
    registry.setTabFactory(WorkspaceTab::telemetry,
                           [](AppStore& store, QWidget* parent) { return new LiveTelemetryView(store, parent); });
    registry.setTabFactory(WorkspaceTab::config,
                           [](AppStore& store, QWidget* parent) { return new HostConfigStudioView(store, parent); });
    registry.setTabFactory(WorkspaceTab::tunnels,
                           [](AppStore& store, QWidget* parent) { return new PortForwardMatrixView(store, parent); });
    registry.setTabFactory(WorkspaceTab::control,
                           [](AppStore& store, QWidget* parent) { return new RemoteControlView(store, parent); });
    registry.setTabFactory(WorkspaceTab::pairing,
                           [](AppStore& store, QWidget* parent) { return new PairingAndGuideView(store, parent); });
    registry.floatingHUD = [](AppStore& store, QWidget* parent) -> QWidget* {
        return new FloatingPillHUDView(store, parent);
    };
    registry.menuBarPopover = [](AppStore& store, QWidget* parent) -> QWidget* {
        return new MenuBarPopoverView(store, {}, parent);
    };
    // The sidebar and the content view are wired both ways: hooks derived from the content view go
    // into the sidebar, and the sidebar's settings button is then handed back to the content view.
    registry.sidebar = [](AppStore& store, MainControlCenterView& content, QWidget* parent) -> QWidget* {
        auto* sidebar = new HostSidebarView(store, sidebarHooksFor(content), parent);
        // This has to follow the sidebar's construction, because the anchor is the sidebar's own
        // button.
        content.setSettingsAnchor(sidebar->settingsButton());
        return sidebar;
    };
    // Unlike the other slots, this factory returns a QDialog, matching SheetFactory.
    registry.newHostSheet = [](AppStore& store, QWidget* parent) -> QDialog* { return new NewHostSheet(store, parent); };
    registry.settingsPopover = [](AppStore& store, QWidget* parent) -> QWidget* {
        return new SettingsPopoverView(store, parent);
    };
}

} // namespace tw
