#pragma once

// Reading ~/.ssh/config and its forward side file with everything that went
// wrong told rather than swallowed: the store keeps its last hosts when the
// configuration cannot be read, and says when a damaged side file was moved
// aside. SSHConfigEngine::loadDocument is this read with the reports dropped.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Files/FileIdentity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::SSHConfigEngine {

struct ForwardsRead {
    ForwardsStore store;
    // Said once, when entries had to be skipped or the file could not be read
    // at all; the file was then moved aside (what was kept, if anything,
    // written back in its place).
    std::optional<std::string> damageNotice;
    // The file as it stands after the read (and any write-back), so a caller
    // can tell a later change of it.
    FileIdentity identity;
};
// Entry by entry: every rule that decodes is kept, whatever its neighbours
// hold. held is what the caller holds of the file (what it last took in or
// wrote); it counts only when the file is damaged: its entries then stand
// for their aliases, beside the readable entries of others, so only what the
// caller never read is lost.
ForwardsRead readForwardsStore(const std::string& forwardsPath, const ForwardsStore& held = {});

// The side file's text, entry by entry as readForwardsStore takes it: none
// when it is no JSON object at all (why says what it is instead); skipped
// counts the entries and rules that did not decode.
std::optional<ForwardsStore> decodeForwardsStore(std::string_view content, std::size_t& skipped, std::string& why);

// Far past any configuration a person keeps (the largest seen in use are a
// few megabytes): a bigger file is taken for something else put in its place
// and refused like an unreadable one, rather than read into memory whole.
inline constexpr std::int64_t configurationSizeLimit = std::int64_t(64) << 20;
// FileIdentity::of with that limit: a regular file past it is not read; it
// exists but is not readable, and error is EFBIG.
FileIdentity configurationFileIdentity(const std::string& path, std::optional<std::string>* content = nullptr,
                                       int* error = nullptr);
// The reason a configuration file could not be read, for the user (error an
// errno, EFBIG for a file past the limit).
std::string configurationReadProblem(int error);

struct DocumentLoad {
    // The header-only document when the configuration could not be read.
    SSHConfigDocument document;
    // Why the configuration could not be read (permission, a folder, an I/O
    // error); none when it was read or simply does not exist.
    std::optional<std::string> configProblem;
    // Its errno (describeReadError tells it in English); 0 with no problem.
    int configError = 0;
    // What the side-file read had to say.
    std::vector<std::string> notices;
    // The configuration file as it was when its text was taken, and the
    // text itself (none when it could not be read).
    FileIdentity identity;
    std::shared_ptr<const std::string> text;
    // The side file as taken in (readForwardsStore), for every host, whether
    // or not the configuration has it now, and the file as it then stood.
    ForwardsStore forwards;
    FileIdentity forwardsIdentity;
};
// held goes to readForwardsStore: it counts only when the side file is damaged.
DocumentLoad loadDocumentReporting(const std::string& configPath, const ForwardsStore& held = {});

// Gives the rules read from a host's block the id and label of the stored
// rule they stand for (same kind, listen address, ports and target; else same
// kind, ports and target), and appends the disabled stored rules the text
// lacks, which the text cannot hold (unless the host holds a rule of its id
// already). An enabled stored rule whose line is gone was removed outside
// and stays removed. The text's own values win where the
// two differ.
void mergeStoredForwards(SSHHostConfig& host, const std::vector<PortForwardRule>& stored);

// Gives one of the host's rules another id, and the line of the block that
// stands for it too, so a save still writes that line where it was read.
void changeForwardID(SSHHostConfig& host, PortForwardRule& rule, const Uuid& id);

} // namespace tw::SSHConfigEngine
