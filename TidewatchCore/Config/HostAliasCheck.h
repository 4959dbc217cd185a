#pragma once

// The alias rules a host must meet before the store writes it, beside the
// record's own checks: the configuration must read each alias back as the one
// alias it was, and no alias may name another host too. Hosts are told apart
// on every reload by their primary alias, so two hosts sharing one would
// become one host (one id) and deleting either would delete both.

#include "TidewatchCore/Model/Models.h"

#include <optional>
#include <string>

namespace tw {

// Why host cannot join document (it replaces the entry with its id, if any),
// ready to follow "保存失败: ", or none. An alias the stored record of the same
// host already shares with another host is let through: the file had it so,
// and refusing would lock the host out of every edit.
std::optional<std::string> hostAliasProblem(const SSHConfigDocument& document, const SSHHostConfig& host);

} // namespace tw
