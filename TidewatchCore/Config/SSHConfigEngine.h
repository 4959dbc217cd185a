#pragma once

// Reads the user's SSH client configuration into a document and writes it back
// without losing what it does not manage: the lines above the first block,
// Match and wildcard blocks, and the comment directly above each block are
// kept line for line. A managed Host block keeps every line as read except
// those of the fields, forwards and directives the user changed; a new host
// is written in one fixed form.
// Port-forward rules also live in a JSON side file next to the configuration,
// so disabled rules (which the configuration text cannot hold) survive.

#include "TidewatchCore/Config/ResolverReading.h"
#include "TidewatchCore/Model/Models.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

class SSHConfigResolver;

// The account name Windows machines are assumed to use when nothing better is known.
inline constexpr std::string_view defaultWindowsUserName = "Administrator";
// Lower-case words that mark a host as one of the user's Windows machines
// (Windows names new PCs DESKTOP-XXXXXXX or LAPTOP-XXXXXXX).
inline constexpr std::array<std::string_view, 3> windowsHostHintWords = {"desktop-", "laptop-", "surface"};
// The host alias of events about this machine itself.
inline constexpr std::string_view localMachineAlias = "local-machine";

class SSHConfigError : public std::runtime_error {
public:
    enum class Kind { invalidDirective, writeFailed };

    static SSHConfigError invalidDirective(std::string message);
    static SSHConfigError writeFailed(std::string message);

    Kind kind() const noexcept { return m_kind; }
    // The message alone; what() is the full description the user sees.
    const std::string& message() const noexcept { return m_message; }

private:
    SSHConfigError(Kind kind, std::string message);

    Kind m_kind;
    std::string m_message;
};

namespace SSHConfigEngine {

// The header-only document a configuration that cannot be read gives.
inline constexpr std::string_view managedHeaderLine = "# Managed with Tidewatch (preserves top Include directives)";
inline constexpr std::string_view forwardsFileName = "tidewatch_forwards.json";
inline constexpr std::string_view backupSuffix = ".tidewatch.bak";

// Primary alias -> every forward rule of that host, enabled or not.
using ForwardsStore = std::map<std::string, std::vector<PortForwardRule>>;

// homeDirectory() + "/.ssh", "/.ssh/config", "/.ssh/tidewatch_forwards.json"; computed on each call.
std::string defaultSSHDirectoryPath();
std::string defaultConfigPath();
std::string defaultForwardsPath();
// The forwards side file that goes with a configuration: beside it.
std::string forwardsPathFor(const std::string& configPath);

// --- reading ----------------------------------------------------------------

// Never fails: a configuration that is missing or unreadable gives the
// header-only document; the side file in the same folder is merged in. The
// text is taken byte for byte, whatever its encoding.
SSHConfigDocument loadDocument(const std::string& configPath);
// The text alone, without the side file.
SSHConfigDocument parse(std::string_view text);

// Internal steps of parse, public for the tests.
// A block's lines (the Host line first); none when the block is not managed.
std::optional<SSHHostConfig> parseHostBlock(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& leadingComments);
// One trimmed directive line -> (key, value).
std::pair<std::string, std::string> splitDirective(std::string_view line);
// Whitespace in the widest sense (Unicode spaces and line breaks included):
// ssh parts words only at blanks and tabs, but a value holding any of these is
// written in quotes, and the checks refuse it where no quotes can be written.
bool containsConfigWhitespace(std::string_view text);
bool isBlankConfigText(std::string_view text);
std::optional<PortForwardRule> parseForwardRule(PortForwardKind kind, std::string_view value);
std::pair<std::string, std::optional<std::int64_t>> parseBindAndPort(std::string_view piece);
std::pair<std::string, std::optional<std::int64_t>> parseHostAndPort(std::string_view piece);
std::string inferLabel(std::int64_t port);
// A directive's arguments as ssh splits them: at blanks and tabs, "..." and
// '...' quote, a backslash escapes a quote, a backslash or (outside quotes) a
// blank, and a "#" that starts a word ends the line. False on an unclosed
// quote, which ssh rejects; words then ends with that word as read so far.
bool splitConfigWords(std::string_view value, std::vector<std::string>& words);

// --- writing ----------------------------------------------------------------

// value in double quotes, quotes and backslashes escaped: one word ssh reads
// back as exactly value, whatever it holds.
std::string quotedConfigWord(std::string_view value);
// value as a field's line holds it: as it is, or quoted where ssh would
// otherwise read a blank, quote, backslash, or a leading "#" or "=" apart.
std::string configValueWord(std::string_view value);

// The configuration text: preamble, blocks, one blank line between, one final LF.
std::string serialize(const SSHConfigDocument& document);
// The same, and where in it each entry's part begins (SIZE_MAX for an entry
// that writes nothing).
std::string serialize(const SSHConfigDocument& document, std::vector<std::size_t>& partStarts);
// What serialize(document, partStarts) gave, kept for a save of the same
// document, and what ssh makes of it where it is read whole.
struct DocumentText {
    std::shared_ptr<const std::string> text;
    std::vector<std::size_t> partStarts;
    ResolverReading read;
};
// One host's block, lines joined by LF, no final LF. Never fails (the editor's live preview).
std::string serializeHost(const SSHHostConfig& host);

// The document a read of serialize(document) gives, with the ids, forward
// rules (labels and switched-off rules included) and Windows hints of
// document's hosts: what the configuration holds after a save, so a later
// save starts from the lines now written, not from the lines read before.
SSHConfigDocument asWritten(const SSHConfigDocument& document);
// The same, given the text serialize(document, partStarts) gave (what a
// save wrote): the entries written as they were read are taken over as they
// are, and only the others are read again.
SSHConfigDocument asWritten(SSHConfigDocument document, std::string_view text, const std::vector<std::size_t>& partStarts);

// Adds a new host where ssh will take its own lines: before the first block
// that would otherwise give it values first (a Host pattern that matches one
// of its aliases, or a Match block), else at the end.
void insertNewHost(SSHConfigDocument& document, SSHHostConfig host);
// Has the new host hostID of document read back through ssh as typed: the
// fixed form leaves out Port 22 and sharing switched off, so a later block
// (a Host * with Port 8022) would give its own value instead; each such field
// gets a line (fieldsSetByUser), which an earlier block may still override.
// configPath names the file for its Includes.
void keepTypedValues(SSHConfigDocument& document, const Uuid& hostID, const std::string& configPath);

// An alias of a renamed host that no HostName line of its block can send
// where the name it takes the place of went.
struct AliasDestination {
    std::string alias;    // the alias after the save
    std::string replaces; // the name as read it takes the place of (itself when the block had it)
    std::string wentTo;   // where ssh sent that name before the save
    std::string goesTo;   // where ssh sends the alias after it
    // Where ssh sends it hangs on this line (described, as "Match exec \"x\" 第 2 行"),
    // which can't be decided without running ssh: wentTo and goesTo are then
    // where it goes when that line gives nothing. Empty when nothing such.
    std::string undecidedBy;
};

// Keeps where ssh sends the host hostID of document across a change of its
// aliases: an alias the block keeps goes where it went, one in the place of
// another name where that name went (an alias added beside the others where
// the first one went). The block's HostName line is left as it is, left out,
// or written with the host name ssh resolved, whichever does that; where
// none can (its names went to different places, or an earlier block
// decides), it adds no line and returns the aliases that now go elsewhere.
// A name ssh looks up (canonicalisation) is kept by naming the same name; a
// place that hangs on a line that can't be decided here (a Match exec) is
// kept by no line: the block stays as it stands, and the aliases whose place
// may have changed are returned with that line.
// before is what ssh makes of the configuration as it stands, configPath the
// file's name. A host whose aliases are as read, or whose host name the user
// set, is left alone. When text is given and the checks wrote the document
// as it now stands, it gets that text and ssh's reading of it (for the save
// that follows, which then writes the document only once, and for what shows
// ssh's values after it), read whole on a thread of its own while the save
// goes on; it is left empty otherwise.
std::vector<AliasDestination> keepDestinationsThroughRename(SSHConfigDocument& document, const Uuid& hostID,
                                                            const SSHConfigResolver& before, const std::string& configPath,
                                                            std::optional<DocumentText>* text = nullptr);

// The fields whose lines a save of host writes anew: for a block that was
// read, those it replaces or adds (the user changed or set them); for a new
// host, all of them.
unsigned fieldsWrittenAnew(const SSHHostConfig& host);
// The indices of the enabled rules whose lines a save of host writes anew:
// for a block that was read, those added or changed; for a new host, all of
// them. A rule whose line already stands in the block (or is written for a
// rule before it) gets no second one.
std::vector<std::size_t> forwardsWrittenAnew(const SSHHostConfig& host);

// Why the document must not be written (a line break or NUL that would inject
// directives, a host without a Host pattern, a port ssh rejects), or none.
std::optional<std::string> unwritableReason(const SSHConfigDocument& document);

// The side file a save writes: the rules of every host of document that has
// any, under its primary alias, and the entries of kept that name no alias of
// a host of document. Those belong to hosts the configuration does not hold
// right now (a block commented out, moved to an Include file), so they stay;
// an entry under another alias of a host goes, and leaves no stale twin.
// An entry under one of released (as written or as the file keys it) goes
// too: names a host gave up (renamed, deleted) take no rules to a later
// host of that name.
ForwardsStore forwardsToSave(const SSHConfigDocument& document, const ForwardsStore& kept,
                             const std::vector<std::string>& released = {});

// The side file while a save replaces the configuration: next (the rules
// of the new text), and after each alias's rules those previous (the file
// on disk) gives it that the old text may still have lines for, so either
// text reads back with every rule's name. Rules next holds in the same form
// are left out, and so are switched-off rules the save takes from a host
// that stays (one of aliases, the new document's): no text has a line for
// them, and the new text must not find them again.
ForwardsStore forwardsForBothTexts(const ForwardsStore& next, const ForwardsStore& previous,
                                   const std::set<std::string>& aliases);

// Saves the new text and the side file (forwardsToSave of kept: what the
// caller holds of it, and of released: the names of the hosts it renamed or
// deleted), keeping backup copies of both files as they were. Every file is
// made ready beside its place before the first is replaced, so a save that fails (a full disk)
// leaves them all as they were; the replaces then go side file (the rules of
// both texts), configuration, side file (the new text's alone). Refuses,
// before touching any file, when the folder, the configuration or the side
// file exists but cannot be read (anything but "no such file"): a folder it
// could not read keeps its mode, and no text read from nothing replaces the
// user's file. Returns what it wrote. Throws SSHConfigError (writeFailed).
struct SavedFiles {
    std::shared_ptr<const std::string> text; // the configuration
    std::vector<std::size_t> partStarts; // where each entry's part of it begins (serialize)
    // The side file; the save keeps the same store as what it last wrote,
    // so a big one is never copied.
    std::shared_ptr<const ForwardsStore> forwards;
    bool forwardsWritten = false; // false: the side file already held them and was left alone
    std::shared_ptr<const std::string> forwardsText; // the side file's bytes, when written
};
// The side file a save of document writes, worked out on a thread of its own
// from the hosts' names and forward rules as they stand when it starts: until
// the save that takes it is over, nothing of document may change but a host's
// HostName (a rename's checks). document, kept and released must outlive it;
// its end is waited for when it goes.
class SideFilePlanning {
public:
    SideFilePlanning(const SSHConfigDocument& document, const std::string& configPath, const ForwardsStore& kept,
                     const std::vector<std::string>& released);
    ~SideFilePlanning();
    SideFilePlanning(const SideFilePlanning&) = delete;
    SideFilePlanning& operator=(const SideFilePlanning&) = delete;

    struct Work;
    Work& work() { return *m_work; }

private:
    std::unique_ptr<Work> m_work;
};

// text, when given, is serialize of document as it is (taken over); planned,
// when given, the planning of this save's side file, started with the same
// configPath, kept and released.
SavedFiles saveDocument(const SSHConfigDocument& document, const std::string& configPath, const ForwardsStore& kept = {},
                        const std::vector<std::string>& released = {}, std::optional<DocumentText> text = std::nullopt,
                        SideFilePlanning* planned = nullptr);

// False when the file already held exactly this, as this process last wrote
// it, and was left alone. Throws std::system_error or JsonEncodeError unchanged.
bool saveForwardsStore(const ForwardsStore& store, const std::string& forwardsPath);
// An empty store when the file cannot be read or decoded.
ForwardsStore loadForwardsStore(const std::string& forwardsPath);

// --- the local account's key pair ---------------------------------------------

struct MacPublicKey {
    std::string path;      // the .pub file
    std::string publicKey; // its content, trimmed
};

// id_ed25519.pub, else id_ecdsa.pub, else id_rsa.pub; unreadable or empty files count as missing.
std::optional<MacPublicKey> readMacPublicKey(const std::string& sshDirectory = defaultSSHDirectoryPath());

// The existing public key, or a new Ed25519 pair made by ssh-keygen (no pass
// phrase, stdin from /dev/null so it can never prompt). Refuses when
// id_ed25519 exists without a usable .pub rather than touch the private key.
// Blocks until ssh-keygen exits; safe to call from a worker thread.
// Throws std::system_error (folder), std::runtime_error (ssh-keygen could not
// start) or SSHConfigError (writeFailed).
MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory = defaultSSHDirectoryPath());

namespace detail {
// Called before each step of a save that changes the disk (a file made ready,
// a file put in its place, and "done" at the end), with the step's name: for
// the tests that cut a save short between any two steps. Empty: none.
void setSaveStepObserver(std::function<void(std::string_view step)> observer);
// parse(text), where a block that begins where an entry of previous was
// written (partStarts, from serialize) and is the text that entry was read
// from takes that entry (moved out) instead of being read again; from gets,
// for each entry of the result, the index in previous it was taken from, or
// SIZE_MAX for one read from the text.
SSHConfigDocument parseReusing(std::string_view text, std::vector<SSHConfigEntry>& previous,
                               const std::vector<std::size_t>& partStarts, std::vector<std::size_t>& from);
// asWritten by reading every block of text again, for the tests that hold
// asWritten to it.
SSHConfigDocument asWrittenReadingEveryBlock(const SSHConfigDocument& document, std::string_view text);
// ensureEd25519KeyPair with the program and key comment given, for the tests.
MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory, const std::string& keygenPath,
                                  const std::string& comment);
// The comment a new key gets: this machine's host name, else "mac".
std::string keyComment();
} // namespace detail

} // namespace SSHConfigEngine
} // namespace tw
