/*
 * Implements the draft's checks against the store: whether it holds typed edits for a host that is
 * gone from the file, and dropping it once another host is selected. It also maps studio fields to
 * their SSHHostField bits.
 */
#include "Ui/Views/HostConfigDraft.h"

#include "Store/AppStore.h"

namespace tw {

bool HostConfigDraft::holdsVanishedHost(const AppStore& store) const
{
    // All three conditions must hold: there are edits (which also means host is set, so the
    // dereference is sound), the store still selects the draft's id, and the store has no host
    // with that id any more.
    return hasEdits() && store.selectedHostID() == host->id && !store.currentHost(host->id);
}

void HostConfigDraft::endIfDeselected(AppStore& store)
{
    // An empty draft has nothing to drop. A vanished host with edits is kept so those edits stay
    // in view.
    if (!host || holdsVanishedHost(store))
        return;
    const std::optional<SSHHostConfig> selected = store.selectedHost();
    // Still the selected host: the draft, typed edits included, stays.
    if (selected && selected->id == host->id)
        return;
    // Read before the reset, which empties edited.
    const bool hadEdits = hasEdits();
    *this = HostConfigDraft{};
    // The store is told only when this draft was the one with unsaved edits; a clean draft ends
    // silently.
    if (hadEdits)
        store.setHostWithUnsavedEdits(std::nullopt);
}

unsigned configField(HostConfigDraft::Field field)
{
    using Field = HostConfigDraft::Field;
    // Because aliases and isWindowsHint map to 0, marking them edited sets no fieldsSetByUser bit.
    // The return after the switch covers a value outside the enum.
    switch (field) {
    case Field::hostName: return SSHHostField::hostName;
    case Field::user: return SSHHostField::user;
    case Field::port: return SSHHostField::port;
    case Field::identityFile: return SSHHostField::identityFile;
    case Field::proxyJump: return SSHHostField::proxyJump;
    case Field::controlMaster: return SSHHostField::controlMaster;
    case Field::serverAliveInterval: return SSHHostField::serverAliveInterval;
    case Field::serverAliveCountMax: return SSHHostField::serverAliveCountMax;
    case Field::controlPersist: return SSHHostField::controlPersist;
    case Field::controlPath: return SSHHostField::controlPath;
    case Field::isWindowsHint:
    case Field::aliases: return 0;
    }
    return 0;
}

} // namespace tw
