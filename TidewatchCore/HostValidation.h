#pragma once

// The one check of a host record before it is written to ~/.ssh/config.
// Every message names the host and the field, ready to follow "保存失败: ".

#include "TidewatchCore/Models.h"

#include <optional>
#include <string>

namespace tw::HostValidation {

// What the configuration writer refuses for every host of a document: values
// that would change the file's structure (line breaks or NUL in a field,
// blanks in an enabled forward's address, an unusable directive name, a host
// without any Host pattern, a port ssh refuses).
std::optional<std::string> writeProblem(const SSHHostConfig& host);

// writeProblem and, checked first, the values a save by the user must not
// write even though the file would keep its structure: other control
// characters, and an alias ssh would take for an option.
std::optional<std::string> validateHost(const SSHHostConfig& host);

} // namespace tw::HostValidation
