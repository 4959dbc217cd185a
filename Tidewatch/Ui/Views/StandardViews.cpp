// The one list of the interface's views. Add your view's factory here.

#include "Ui/Views/ViewRegistry.h"

namespace tw {

void registerStandardViews()
{
    [[maybe_unused]] ViewRegistry& registry = ViewRegistry::shared();
}

} // namespace tw
