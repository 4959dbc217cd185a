/*
 * Returns the one registry, built on the first shared() call.
 */
#include "Ui/Views/ViewRegistry.h"

namespace tw {

ViewRegistry& ViewRegistry::shared()
{
    static ViewRegistry registry;
    return registry;
}

} // namespace tw
