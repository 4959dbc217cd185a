// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/PairingAndGuideView.h"
#include "Ui/Views/RemoteControlView.h"
#include "Ui/Views/ViewRegistry.h"

namespace tw {

void registerStandardViews()
{
    [[maybe_unused]] ViewRegistry& registry = ViewRegistry::shared();
    registry.setTabFactory(WorkspaceTab::control, [](AppStore& store, QWidget* parent) { return new RemoteControlView(store, parent); });
    registry.setTabFactory(WorkspaceTab::pairing, [](AppStore& store, QWidget* parent) { return new PairingAndGuideView(store, parent); });
}

} // namespace tw
