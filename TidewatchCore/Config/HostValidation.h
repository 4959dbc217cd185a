#pragma once

// The one check of a host record before it is written to ~/.ssh/config, and
// of what a tailnet peer offers before it becomes a host's configuration.
// Every message names the host (or the peer) and the field, ready to follow
// "保存失败: " or "导入失败: ".

#include "TidewatchCore/Model/Models.h"

#include <optional>
#include <string>
#include <string_view>

namespace tw::HostValidation {

// What the configuration writer refuses for every host of a document: values
// that would change the file's structure (line breaks or NUL in a field,
// blanks in an enabled forward's address, an unusable directive name, a host
// without any Host pattern, a port ssh refuses), and every value a save
// writes anew that would not come back: a line the program's own reader
// would read as another value, or one ssh would refuse (quotes, "=", "#" or
// blanks in a forward's addresses or in HostName, ProxyJump and
// ControlPersist, a ControlPersist that is no time, a %-token ssh can't fill).
// Lines the save keeps as they stand are not judged again.
std::optional<std::string> writeProblem(const SSHHostConfig& host);

// writeProblem and, checked first, the values a save by the user must not
// write even though the file would keep its structure: other control
// characters, and an alias ssh would take for an option.
std::optional<std::string> validateHost(const SSHHostConfig& host);

// Why rule's line, as the writer writes it, would not read back as the rule
// or ssh would refuse it; the message begins with the field it names
// ("目标主机", "绑定地址", "本机端口", "远端端口"), not with the host.
std::optional<std::string> forwardProblem(const PortForwardRule& rule);

// Why value, typed for the field of that ssh keyword ("HostName", "User",
// "IdentityFile", "ProxyJump", "ControlPath", "ControlPersist"), would not
// come back from the line a save writes; the message begins with the keyword.
std::optional<std::string> fieldValueProblem(std::string_view keyword, std::string_view value);

// An IPv4 address in dotted-quad form or an IPv6 address, with nothing
// around it: no brackets, port or zone.
bool isIPAddressLiteral(std::string_view text);

// A host name as DNS spells one: labels of ASCII letters, digits and hyphens
// (none at either end of a label, 63 bytes at most) parted by single dots,
// 253 bytes in all at most, and perhaps a final dot.
bool isDNSHostName(std::string_view text);

// Why the address a host made from peer would connect to is no address: the
// peer's every Tailscale address must be an IP literal. None for a peer
// without addresses.
std::optional<std::string> peerAddressProblem(const TailscalePeer& peer);

// peerAddressProblem, and a DNS name that is no host name, and a peer that
// offers nothing to connect to.
std::optional<std::string> peerImportProblem(const TailscalePeer& peer);

} // namespace tw::HostValidation
