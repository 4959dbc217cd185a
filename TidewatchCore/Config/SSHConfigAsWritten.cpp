// What the configuration holds after a save: the text the save wrote, read
// back with what the saved hosts carry beyond it, the entries it wrote as
// they were read taken over as they are.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHConfigLoading.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tw {
namespace SSHConfigEngine {

namespace {

// Whether a rule read back from a forward line is the saved rule it was
// written from (as read, or in the program's own form).
bool readBackAs(const PortForwardRule& read, const PortForwardRule& saved)
{
    if (read.kind != saved.kind)
        return false;
    const bool sameFields = read.bindAddress == saved.bindAddress && read.localPort == saved.localPort
        && read.remoteHost == saved.remoteHost && read.remotePort == saved.remotePort;
    return sameFields || read.configLine() == saved.configLine();
}

// The host read back keeps the saved rules themselves (ids, labels, the
// switched-off ones, values ssh does not read), its forward lines naming
// them; should a line read back as no saved rule, the side file's merge
// decides as at any read.
void keepSavedForwards(SSHHostConfig& host, const std::vector<PortForwardRule>& saved)
{
    std::vector<bool> used(saved.size(), false);
    std::vector<std::pair<Uuid, Uuid>> renamed; // read id -> saved id
    for (const PortForwardRule& read : host.portForwards) {
        std::size_t i = 0;
        while (i < saved.size() && (used[i] || !saved[i].isEnabled || !readBackAs(read, saved[i])))
            ++i;
        if (i == saved.size()) {
            mergeStoredForwards(host, saved);
            return;
        }
        used[i] = true;
        renamed.emplace_back(read.id, saved[i].id);
    }
    // Only a block whose rules changed ids needs a copy of its own lines.
    if (!renamed.empty())
        for (SSHBlockLine& line : host.blockLines.edit())
            if (line.kind == SSHBlockLine::Kind::forward)
                for (const auto& [from, to] : renamed)
                    if (line.forwardID == from) {
                        line.forwardID = to;
                        break;
                    }
    host.portForwards = saved;
}

} // namespace

namespace {

// Gives the hosts read back from the text what the saved ones carry beyond
// it (ids, switched-off forwards and their names, the Windows hint). Hosts
// are written in order, so each one read back is the next saved host of its
// primary alias. A host taken over as it was (fromSaved: its index among the
// saved hosts) carries them already.
void carryOverSaved(SSHConfigDocument& written, const std::vector<const SSHHostConfig*>& saved,
                    const std::vector<std::size_t>& fromSaved)
{
    std::vector<bool> taken(saved.size(), false);
    for (const std::size_t i : fromSaved)
        if (i != SIZE_MAX)
            taken[i] = true;
    std::size_t next = 0;
    std::size_t hostIndex = 0;
    for (SSHConfigEntry& entry : written.entries) {
        SSHHostConfig* host = entry.hostConfig();
        if (!host)
            continue;
        const std::size_t same = hostIndex < fromSaved.size() ? fromSaved[hostIndex] : SIZE_MAX;
        ++hostIndex;
        if (same != SIZE_MAX) {
            host->fieldsSetByUser = 0; // what a read gives
            next = same + 1;
            continue;
        }
        const std::string alias = host->primaryAlias();
        std::optional<std::size_t> match;
        for (std::size_t step = 0; step < saved.size() && !match; ++step) {
            const std::size_t i = (next + step) % saved.size();
            if (!taken[i] && saved[i]->primaryAlias() == alias)
                match = i;
        }
        if (!match)
            continue;
        taken[*match] = true;
        next = *match + 1;
        host->id = saved[*match]->id;
        host->isWindowsHint = saved[*match]->isWindowsHint;
        keepSavedForwards(*host, saved[*match]->portForwards);
    }
}

std::vector<const SSHHostConfig*> savedHosts(const SSHConfigDocument& document)
{
    std::vector<const SSHHostConfig*> saved;
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            saved.push_back(host);
    return saved;
}

} // namespace

SSHConfigDocument asWritten(const SSHConfigDocument& document)
{
    std::vector<std::size_t> partStarts;
    const std::string text = serialize(document, partStarts);
    return asWritten(document, text, partStarts);
}

SSHConfigDocument asWritten(SSHConfigDocument document, std::string_view text, const std::vector<std::size_t>& partStarts)
{
    // Which saved host each entry is, before the entries read as they were are moved out.
    std::vector<std::size_t> hostIndexOfEntry(document.entries.size(), SIZE_MAX);
    std::size_t hosts = 0;
    for (std::size_t i = 0; i < document.entries.size(); ++i)
        if (document.entries[i].isHost())
            hostIndexOfEntry[i] = hosts++;
    const std::vector<const SSHHostConfig*> saved = savedHosts(document);
    std::vector<std::size_t> from;
    SSHConfigDocument written = detail::parseReusing(text, document.entries, partStarts, from);
    // A moved-out host is taken already, so carryOverSaved never looks at what is left of it.
    std::vector<std::size_t> fromSaved;
    for (std::size_t j = 0; j < written.entries.size(); ++j)
        if (written.entries[j].isHost())
            fromSaved.push_back(from[j] == SIZE_MAX ? SIZE_MAX : hostIndexOfEntry[from[j]]);
    carryOverSaved(written, saved, fromSaved);
    return written;
}

SSHConfigDocument detail::asWrittenReadingEveryBlock(const SSHConfigDocument& document, std::string_view text)
{
    SSHConfigDocument written = parse(text);
    carryOverSaved(written, savedHosts(document), {});
    return written;
}

} // namespace SSHConfigEngine
} // namespace tw
