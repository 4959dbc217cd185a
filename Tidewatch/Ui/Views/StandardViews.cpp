// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/HostConfigStudioView.h"
#include "Ui/Views/LiveTelemetryView.h"
#include "Ui/Views/PairingAndGuideView.h"
#include "Ui/Views/PortForwardMatrixView.h"
#include "Ui/Views/RemoteControlView.h"
#include "Ui/Views/ViewRegistry.h"

namespace tw {

void registerStandardViews()
{
    ViewRegistry& registry = ViewRegistry::shared();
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
}

} // namespace tw
