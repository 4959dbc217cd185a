#pragma once

// The configuration tab's draft: a copy of the selected host with the user's
// typed edits, and which fields they touch. It lives apart from the tab's
// view, so the main window hands the same draft to every studio it builds:
// the view goes whenever another tab is shown, the typed edits stay as long
// as their host stays selected.

#include "TidewatchCore/Model/Models.h"

#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

class AppStore;

struct HostConfigDraft {
    // The fields a user can edit; aliases are edited through their own text.
    // controlPath has no field of its own: it is set with the sharing switch.
    enum class Field {
        hostName, user, port, identityFile, proxyJump, isWindowsHint, controlMaster,
        serverAliveInterval, serverAliveCountMax, controlPersist, aliases, controlPath
    };

    std::optional<SSHHostConfig> host;
    std::set<Field> edited;
    QString aliasesText;
    // The Host line's aliases as the file had them when the draft was loaded.
    std::vector<std::string> loadedAliases;
    // Fields the sharing switch set to the program's defaults rather than the
    // user typing them; switching sharing off again takes them back.
    std::set<Field> sharingDefaults;

    bool hasEdits() const { return host && !edited.empty(); }
    // The draft has typed edits and its host is no longer in the configuration
    // (the store keeps it selected so they stay in view).
    bool holdsVanishedHost(const AppStore& store) const;
    // Drops the draft once the store's selection names another host; the
    // store hears that no host holds unsaved edits any more.
    void endIfDeselected(AppStore& store);
};

// The SSHHostField bit of a studio field; 0 for the two that are no line of
// the block's own (the aliases are its Host line; the Windows flag is not written).
unsigned configField(HostConfigDraft::Field field);

} // namespace tw
