#pragma once

// Saving one host into the SSH configuration, as one step that says what it
// did: the document and the edit go in; out comes either the document as the
// files now hold it, with what the caller tells the user, or the reason
// nothing was written. Every file a save writes is replaced only once all of
// them are ready (saveDocument), so a refused or failed save leaves the
// configuration and its side file as they were.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Model/Models.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::HostSave {

struct Edit {
    SSHHostConfig host;                 // the record as the user left it
    std::optional<SSHHostConfig> base;  // the record the edit started from; none for a new host
};

// Where the save goes and what it starts from besides the document.
struct Target {
    std::string configPath;
    const SSHConfigEngine::ForwardsStore* keptForwards = nullptr; // what the side file holds; none: nothing
    // What ssh made of the configuration before the save, which a rename
    // keeps each alias's destination by; none: read from the document.
    const SSHConfigResolver* before = nullptr;
};

struct Outcome {
    // Why nothing was written, ready to follow "保存失败: "; none: saved.
    std::optional<std::string> refusal;
    // As the files now hold it: the next save starts from the lines just
    // written. Refused or failed: the document given, unchanged.
    SSHConfigDocument document;
    // What was saved: the host as written, the configuration's text, and the
    // side file (forwardsWritten false: it already held them and was left alone).
    SSHHostConfig host;
    std::shared_ptr<const std::string> text;
    // What ssh makes of text, where the save read it whole (a rename's
    // checks do); none otherwise.
    ResolverReading read;
    std::shared_ptr<const SSHConfigEngine::ForwardsStore> forwards;
    bool forwardsWritten = false;
    std::shared_ptr<const std::string> forwardsText; // the side file's bytes, when written
    // The fields whose lines this save wrote anew, or the user set: what a
    // notice that ssh takes another value may name.
    unsigned writtenAnew = 0;
    // The host's names changed (by the edit, or in the file since the edit
    // began): the record the edit started from, and every host's id and names
    // as they were, for what the caller keeps under a host's name.
    std::optional<SSHHostConfig> renamedFrom;
    std::vector<SSHHostConfig> hostsBefore;
    // An alias the rename sends somewhere else than the name it replaces
    // went, told as the save's toast.
    std::optional<std::string> aliasMovedNotice;

    bool saved() const { return !refusal; }
};

// Writes edit into document and the files at target. An edit of a host
// (edit.base) goes onto the host as document holds it now: what the user
// changed or set goes over, everything else keeps what the file says; it is
// refused when the host is no longer there. A new host goes where ssh takes
// its own lines. Never throws.
Outcome save(SSHConfigDocument document, const Edit& edit, const Target& target);

// Why a save of host into document would be refused, ready to follow
// "保存失败: ", or none: the record's own checks, then the alias rules.
std::optional<std::string> refusal(const SSHConfigDocument& document, const SSHHostConfig& host);

// The refusal of an edit whose host (named) is gone from the file.
std::string goneRefusal(std::string_view named);

// fresh (the host as the file holds it now) with every field that edited
// changed relative to base (the record the edit started from), or that the
// user set (edited.fieldsSetByUser, carried along), taken from edited; the
// fields the user did not touch keep what the file says now.
SSHHostConfig applyEditToFresh(const SSHHostConfig& base, const SSHHostConfig& edited, SSHHostConfig fresh);

} // namespace tw::HostSave
