#pragma once

// How a host read again from ~/.ssh/config is recognised as one the store
// already knows. Pure functions on records, so the rules can be tested alone.

#include "TidewatchCore/Model/Models.h"

#include <vector>

namespace tw {

// Gives each host of loaded the id of the current host it stands for: the
// same primary alias first, then the same set of aliases in any order (a
// reordered Host line). Each current host lends its id once, in document
// order. Returns the ids of the current hosts nobody took: their blocks are gone.
std::vector<Uuid> carryOverHostIDs(const std::vector<SSHHostConfig>& current, SSHConfigDocument& loaded);
std::vector<Uuid> carryOverHostIDs(const std::vector<const SSHHostConfig*>& current, SSHConfigDocument& loaded);

// A host the user holds unsaved edits of and whose block carryOverHostIDs
// found gone may have been renamed by another program. It counts as renamed
// when exactly one host of loaded took no id of current and its block reads
// as vanished's block with another Host line: every other line the same,
// in the same order. That host gets vanished's id and is returned; none when
// no host or several read so (a block copied twice is no rename).
SSHHostConfig* carryOverRenamedHostID(const SSHHostConfig& vanished, const std::vector<SSHHostConfig>& current,
                                      SSHConfigDocument& loaded);
SSHHostConfig* carryOverRenamedHostID(const SSHHostConfig& vanished, const std::vector<const SSHHostConfig*>& current,
                                      SSHConfigDocument& loaded);

// Gives the forwards of loaded that the side file did not name (a line the
// user wrote by hand gets a fresh id at every read) the id of the equal rule
// previous held, so an unchanged host reads back equal.
void carryOverForwardIDs(const SSHHostConfig& previous, SSHHostConfig& loaded);

} // namespace tw
