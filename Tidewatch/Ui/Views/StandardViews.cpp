// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/ViewRegistry.h"

#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/Sidebar/NewHostSheet.h"
#include "Ui/DesignSystem/LiquidGlassButton.h"
#include "Ui/Sidebar/SettingsPopoverView.h"
#include "Ui/Windows/MainControlCenterView.h"

namespace tw {

void registerStandardViews()
{
    [[maybe_unused]] ViewRegistry& registry = ViewRegistry::shared();
    registry.sidebar = [](AppStore& store, MainControlCenterView& content, QWidget* parent) -> QWidget* {
        auto* sidebar = new HostSidebarView(store, sidebarHooksFor(content), parent);
        content.setSettingsAnchor(sidebar->settingsButton());
        return sidebar;
    };
    registry.newHostSheet = [](AppStore& store, QWidget* parent) -> QDialog* { return new NewHostSheet(store, parent); };
    registry.settingsPopover = [](AppStore& store, QWidget* parent) -> QWidget* {
        return new SettingsPopoverView(store, parent);
    };
}

} // namespace tw
