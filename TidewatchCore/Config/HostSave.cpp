#include "TidewatchCore/Config/HostSave.h"

#include "TidewatchCore/Config/HostAliasCheck.h"
#include "TidewatchCore/Config/HostValidation.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tw::HostSave {

namespace {

// A rename that sends an alias somewhere else than the name it replaces
// went, or may: the line its place hangs on is named.
std::string aliasMovedNotice(const std::vector<SSHConfigEngine::AliasDestination>& moved)
{
    const SSHConfigEngine::AliasDestination& first = moved.front();
    std::string notice = "已保存，但 ssh 现在把 " + first.alias + " 连接到 " + first.goesTo + "，而改名前 " + first.replaces
        + " 连接的是 " + first.wentTo;
    if (!first.undecidedBy.empty())
        notice += "（去向还取决于 " + first.undecidedBy + " 的运行时条件，ssh 连接时才能确定，故未写入 HostName）";
    if (moved.size() > 1)
        notice += "（另有 " + std::to_string(moved.size() - 1) + " 个别名同样改变了去向）";
    return notice;
}

// The document's hosts as the notes' keys tell them apart (id and names),
// without a copy of every block's lines and text.
std::vector<SSHHostConfig> hostsByName(const SSHConfigDocument& document)
{
    std::vector<SSHHostConfig> hosts;
    hosts.reserve(document.entries.size());
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig()) {
            SSHHostConfig& named = hosts.emplace_back();
            named.id = host->id;
            named.aliases = host->aliases;
            named.hostName = host->hostName;
        }
    return hosts;
}

SSHHostConfig* hostWithID(SSHConfigDocument& document, const Uuid& id)
{
    for (SSHConfigEntry& entry : document.entries)
        if (SSHHostConfig* host = entry.hostConfig(); host && host->id == id)
            return host;
    return nullptr;
}

Outcome refused(SSHConfigDocument document, std::string reason)
{
    Outcome outcome;
    outcome.refusal = std::move(reason);
    outcome.document = std::move(document);
    return outcome;
}

// The host written into document: in the place of the entry with its id,
// else as a new entry. What undo puts back leaves document as it was.
struct Placed {
    SSHHostConfig host; // as the document now holds it
    std::vector<SSHConfigEngine::AliasDestination> movedAliases;
    std::optional<SSHHostConfig> replaced;
    std::vector<std::optional<std::string>> spacing; // a new host's: every entry's blank lines before it
    std::optional<SSHConfigEngine::DocumentText> text; // the document as it now stands, where a check wrote it
    // The side file the save writes, worked out while the checks run.
    std::unique_ptr<SSHConfigEngine::SideFilePlanning> sideFile;
};

Placed place(SSHConfigDocument& document, SSHHostConfig host, const Target& target,
             const SSHConfigEngine::ForwardsStore& kept, const std::vector<std::string>& released)
{
    Placed placed;
    const Uuid id = host.id;
    if (SSHHostConfig* existing = hostWithID(document, id)) {
        // A rename keeps where ssh sends each alias; where one HostName line
        // can't, the toast says where the alias goes now.
        std::optional<SSHConfigResolver> read;
        if (!target.before)
            read = SSHConfigResolver::fromText(SSHConfigEngine::serialize(document), target.configPath);
        placed.replaced = std::exchange(*existing, std::move(host));
        // The checks change nothing of the document but the block's HostName.
        placed.sideFile =
            std::make_unique<SSHConfigEngine::SideFilePlanning>(document, target.configPath, kept, released);
        placed.movedAliases = SSHConfigEngine::keepDestinationsThroughRename(
            document, id, target.before ? *target.before : *read, target.configPath, &placed.text);
        placed.host = *hostWithID(document, id);
        return placed;
    }
    for (const SSHConfigEntry& entry : document.entries)
        placed.spacing.push_back(entry.blankLinesBefore);
    SSHConfigEngine::insertNewHost(document, std::move(host));
    // What was typed is what ssh takes, though a later block says otherwise.
    SSHConfigEngine::keepTypedValues(document, id, target.configPath);
    placed.host = *hostWithID(document, id);
    return placed;
}

void undo(SSHConfigDocument& document, Placed& placed)
{
    placed.sideFile.reset();
    std::vector<SSHConfigEntry>& entries = document.entries;
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const SSHConfigEntry& entry) {
        return entry.hostConfig() && entry.hostConfig()->id == placed.host.id;
    });
    if (placed.replaced) {
        *at->hostConfig() = std::move(*placed.replaced);
        return;
    }
    entries.erase(at);
    for (std::size_t i = 0; i < entries.size() && i < placed.spacing.size(); ++i)
        entries[i].blankLinesBefore = std::move(placed.spacing[i]);
}

} // namespace

Outcome save(SSHConfigDocument document, const Edit& edit, const Target& target)
{
    SSHHostConfig host = edit.host;
    // Its rules are written under the name it has now; a name it no longer
    // has must not hand them to a later host of that name.
    std::vector<std::string> released;
    if (edit.base) {
        SSHHostConfig* fresh = hostWithID(document, host.id);
        if (!fresh)
            return refused(std::move(document), goneRefusal(edit.base->primaryAlias()));
        released = fresh->aliases;
        host = applyEditToFresh(*edit.base, edit.host, *fresh);
    }
    if (auto problem = refusal(document, host))
        return refused(std::move(document), std::move(*problem));

    Outcome outcome;
    if (edit.base && edit.base->aliases != host.aliases) {
        outcome.renamedFrom = edit.base;
        outcome.hostsBefore = hostsByName(document);
    }

    // The save goes onto the document itself rather than onto a copy of
    // every host; a write that fails takes it back out.
    static const SSHConfigEngine::ForwardsStore none;
    const SSHConfigEngine::ForwardsStore& kept = target.keptForwards ? *target.keptForwards : none;
    Placed placed = place(document, std::move(host), target, kept, released);
    ResolverReading read = placed.text ? placed.text->read : ResolverReading();
    SSHConfigEngine::SavedFiles saved;
    try {
        saved = SSHConfigEngine::saveDocument(document, target.configPath, kept, released, std::move(placed.text),
                                              placed.sideFile.get());
        placed.sideFile.reset();
    } catch (const std::exception& error) {
        undo(document, placed);
        return refused(std::move(document), error.what());
    }
    std::shared_ptr<const std::string> text = std::move(saved.text);

    // What the toast may say ssh does not follow: the lines this save wrote,
    // not a line of the block the user left as it was.
    outcome.writtenAnew = SSHConfigEngine::fieldsWrittenAnew(placed.host) | placed.host.fieldsSetByUser;
    if (!placed.movedAliases.empty())
        outcome.aliasMovedNotice = aliasMovedNotice(placed.movedAliases);
    outcome.document = SSHConfigEngine::asWritten(std::move(document), *text, saved.partStarts);
    const SSHHostConfig* written = hostWithID(outcome.document, placed.host.id);
    outcome.host = written ? *written : std::move(placed.host);
    outcome.text = std::move(text);
    outcome.read = std::move(read);
    outcome.forwards = std::move(saved.forwards);
    outcome.forwardsWritten = saved.forwardsWritten;
    outcome.forwardsText = std::move(saved.forwardsText);
    return outcome;
}

std::optional<std::string> refusal(const SSHConfigDocument& document, const SSHHostConfig& host)
{
    if (auto problem = HostValidation::validateHost(host))
        return problem;
    return hostAliasProblem(document, host);
}

std::string goneRefusal(std::string_view named)
{
    return "「" + std::string(named) + "」已在 ~/.ssh/config 中被改名或删除，修改未写入";
}

SSHHostConfig applyEditToFresh(const SSHHostConfig& base, const SSHHostConfig& edited, SSHHostConfig fresh)
{
    // A field the user set is carried even where its value is the one the
    // edit started from: the file may say otherwise now.
    const auto carry = [&](auto member, unsigned setByUser = 0) {
        if (!(edited.*member == base.*member) || (edited.fieldsSetByUser & setByUser))
            fresh.*member = edited.*member;
    };
    carry(&SSHHostConfig::aliases);
    carry(&SSHHostConfig::hostName, SSHHostField::hostName);
    carry(&SSHHostConfig::user, SSHHostField::user);
    carry(&SSHHostConfig::port, SSHHostField::port);
    carry(&SSHHostConfig::identityFile, SSHHostField::identityFile);
    carry(&SSHHostConfig::serverAliveInterval, SSHHostField::serverAliveInterval);
    carry(&SSHHostConfig::serverAliveCountMax, SSHHostField::serverAliveCountMax);
    carry(&SSHHostConfig::connectTimeout, SSHHostField::connectTimeout);
    carry(&SSHHostConfig::controlMaster, SSHHostField::controlMaster);
    carry(&SSHHostConfig::controlPath, SSHHostField::controlPath);
    carry(&SSHHostConfig::controlPersist, SSHHostField::controlPersist);
    carry(&SSHHostConfig::proxyJump, SSHHostField::proxyJump);
    carry(&SSHHostConfig::portForwards);
    carry(&SSHHostConfig::leadingComments);
    carry(&SSHHostConfig::extraDirectives);
    carry(&SSHHostConfig::isWindowsHint);
    // The block's lines as read stay fresh's: the save writes onto what the
    // file holds now.
    fresh.fieldsSetByUser = edited.fieldsSetByUser;
    return fresh;
}

} // namespace tw::HostSave
