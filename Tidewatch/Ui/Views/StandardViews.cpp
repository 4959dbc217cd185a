// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/ViewRegistry.h"

#include "Ui/Views/LiveTelemetryView.h"

namespace tw {

void registerStandardViews()
{
    ViewRegistry& registry = ViewRegistry::shared();
    registry.setTabFactory(WorkspaceTab::telemetry,
                           [](AppStore& store, QWidget* parent) { return new LiveTelemetryView(store, parent); });
}

} // namespace tw
