#pragma once

// What ssh makes of the whole configuration for one destination: the global
// lines, every Host pattern and Match block that applies, every Include, the
// first value winning, and a second ("final") pass where the file asks for
// one. Only the values the application shows, probes and connects with are
// followed, and the ones ssh expands before it connects, whose bad %-tokens
// stop it. Names are not looked up (an address literal is only rewritten the
// way ssh prints it) and no command is run: a Match exec, or any other
// condition that can't be decided here, leaves the values it could change
// marked uncertain rather than guessed.
//
// What ssh accepts is this machine's OpenSSH (9.2): its keywords, its Match
// criteria and the tokens each directive may hold.
//
// The files are read once; resolving a destination then walks a flat list of
// the lines that matter and enters only the Host and Match blocks whose
// patterns can match it (an index finds them), so a file of ten thousand
// hosts resolves every one of them in a time that grows with the file alone.

#include "TidewatchCore/Config/ResolverReading.h"
#include "TidewatchCore/Config/SSHPatternIndex.h"
#include "TidewatchCore/Model/Models.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class SSHConfigResolver {
public:
    struct Context {
        std::string home;      // "~" and relative Include paths (home/.ssh/...)
        std::string localUser; // Match localuser, and the user when none is set
    };
    // This process's home folder and account name.
    static Context currentContext();

    // Where a value comes from.
    struct Source {
        std::string file;      // the file that holds the line
        int line = 0;          // its line number, from 1
        std::string block;     // the Host or Match line (trimmed) it stands under; empty above every block
        int blockLine = 0;     // that line's number in the same file

        bool operator==(const Source&) const = default;
    };

    struct Value {
        std::string text;       // as ssh uses it (the host name expanded, lower-cased or an address as ssh prints it)
        bool isSet = false;     // a line gave it; otherwise ssh's default applies
        bool uncertain = false; // a condition that can't be decided here could change it
        Source source;
        // When uncertain: the first line that may give the value but whose
        // condition can't be decided here (a Match exec, the lookup ssh makes
        // of a name), and the value it gives, as text has it (none where the
        // value itself is what can't be known, as a name looked up).
        Source uncertainSource;
        std::optional<std::string> uncertainText;

        bool operator==(const Value&) const = default;
    };

    struct Resolution {
        std::string destination;
        Value hostName;     // always has text: the destination itself when no line sets it
        Value user;         // the local user when no line sets it
        Value port;         // "22" when no line sets it
        Value identityFile; // the first one given; empty text for ssh's default keys
        Value proxyJump;    // empty for none
        Value proxyCommand; // empty for none
        // Keep-alive and time-out in seconds, as ssh reads them ("1m" is "60").
        Value serverAliveInterval; // "0" (none sent) when no line sets it
        Value serverAliveCountMax; // "3" when no line sets it
        Value connectTimeout;      // empty when no line sets it: the system's own time-out
        // Connection sharing, as written: the ControlMaster word lower-case
        // ("yes", "no", "ask", "auto", "autoask"; "no" when no line sets it),
        // ControlPath with its tokens (empty for none), ControlPersist ("no"
        // when no line sets it).
        Value controlMaster;
        Value controlPath;
        Value controlPersist;
        // Why ssh refuses the configuration for this destination (with file
        // and line), else empty: a line it can't read, an unknown keyword no
        // IgnoreUnknown in force names, or a %-token it can't expand in a
        // value it uses.
        std::string refusal;
        // The line that has ssh look the host name up before it connects
        // (CanonicalDomains, CanonicalizePermittedCNAMEs and the like), when
        // nothing else makes the name uncertain: hostName.text is then the
        // name ssh looks up, and the same name and line give the same answer.
        std::optional<Source> lookup;

        bool operator==(const Resolution&) const = default;

        std::int64_t portNumber() const;
        std::int64_t serverAliveIntervalSeconds() const;
        std::int64_t serverAliveCountMaxNumber() const;
        // 0 when none is set.
        std::int64_t connectTimeoutSeconds() const;
        // Whether ssh makes this connection a master others can share.
        bool sharesConnections() const;
    };

    SSHConfigResolver() = default;
    // The configuration text as read from configPath (named in sources and
    // messages); Include lines are followed on disk.
    static SSHConfigResolver fromText(std::string_view text, std::string configPath, Context context = currentContext());
    // The file on disk; an unreadable file resolves like an empty one.
    static SSHConfigResolver fromFile(const std::string& configPath, Context context = currentContext());
    // The same reading for these names alone: a Host block none of them
    // matches is passed over, as a walk for them passes it over. None when
    // such a block holds a line the reading can't pass over for them (an
    // unknown keyword, a line ssh refuses, an Include), or the names may
    // be matched again as another (a final pass, a name looked up): only
    // fromText then resolves them as ssh does.
    static std::optional<SSHConfigResolver> fromTextFor(std::string_view text, std::string configPath,
                                                        const std::vector<std::string>& names,
                                                        Context context = currentContext());
    // fromText of text on a thread of its own, which keeps text until it is
    // done; here and now where no thread can be had.
    static ResolverReading readInBackground(std::shared_ptr<const std::string> text, std::string configPath,
                                             Context context = currentContext());

    Resolution resolve(std::string_view destination) const;

    // The host with what ssh will use for it: host name, user, port, identity
    // file, jump host, keep-alive, time-out and sharing, under its primary
    // alias. The record's other fields stay.
    static SSHHostConfig applied(const SSHHostConfig& host, const Resolution& resolution);
    SSHHostConfig applied(const SSHHostConfig& host) const { return applied(host, resolve(host.primaryAlias())); }

    // A field whose value in the host's own block is not the one ssh uses.
    struct Shadowed {
        std::string field;    // "HostName", "User", "Port", "IdentityFile", "ProxyJump", "ServerAliveInterval",
                              // "ServerAliveCountMax", "ConnectTimeout", "ControlMaster", "ControlPath", "ControlPersist";
                              // "ProxyCommand" for a jump host that a ProxyCommand before it voids
        std::string sshValue; // what ssh uses instead
        Source source;        // the line it comes from
    };
    // The host's fields that an earlier line (a global one, a Host pattern,
    // a Match block or an Include) overrides, given the resolution of a text
    // that holds the block as it is written. Only the fields the block gives
    // or the user set count (fieldsInBlock, fieldsSetByUser); each is compared
    // as ssh reads it ("1m" is 60, ControlMaster on or off against ssh's
    // word). Uncertain values are not counted.
    static std::vector<Shadowed> shadowedFields(const SSHHostConfig& host, const Resolution& resolution);
    // The same for the lines that may give a value first but can't be
    // decided here (a Match exec above the block): each field of the block
    // such a line would give another value, that value and the line.
    static std::vector<Shadowed> undecidedFields(const SSHHostConfig& host, const Resolution& resolution);
    // "Host * 第 3 行", "文件开头第 2 行", "inc.conf 第 1 行", "inc.conf 中 Host f 第 4 行": where a
    // line stands, the file named when it is not configPath.
    static std::string describe(const Source& source, const std::string& configPath);

    // The Host lines of every file read that name name literally among their
    // patterns (negated or wildcard patterns don't), in the order ssh reads
    // them: each one's file and line, with the line itself as its block.
    std::vector<Source> hostLinesNaming(std::string_view name) const;

    // Whether a Host line with these patterns applies to name ("*", "?",
    // "!" negating, any one pattern matching and no negated one).
    static bool hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view name);

    // The glob pattern ssh reads for one Include argument of the user's
    // configuration: "~" is the home folder, a relative path lies in home/.ssh.
    static std::string includePattern(const std::string& argument, const std::string& home);
    // The files that pattern names, in the byte order ssh reads them in.
    static std::vector<std::string> includeFiles(const std::string& argument, const std::string& home);

    // Every file read, the configuration itself first, and the glob pattern
    // of every Include argument met (a file created later may match one).
    const std::vector<std::string>& files() const { return m_files; }
    const std::vector<std::string>& includePatterns() const { return m_includePatterns; }

    // A time as ssh reads ServerAliveInterval and ConnectTimeout, in seconds:
    // runs of digits, each with an optional unit (s, m, h, d, w, any case)
    // and, before it, blanks and a sign as strtol takes them.
    static std::optional<std::int64_t> timeSeconds(std::string_view text);

    // A host name as ssh connects to it: an address literal in the form the
    // system prints it ("127.000.000.001" is 127.0.0.1, "0:0:0:0:0:0:0:1" is
    // ::1), any other name in lower case.
    static std::string sshHostName(const std::string& name);

    // Whether this ssh reads the keyword (any case) at all.
    static bool isKnownKeyword(std::string_view keyword);

    // A ProxyJump value (what follows the keyword) as ssh uses and prints
    // it: empty for none; the hops up to the first blank or "#", the last
    // one rewritten ("ssh://u@h:22" is "u@h:22", an address in brackets);
    // none when ssh refuses the value.
    static std::optional<std::string> jumpAsSshUses(std::string_view value);

    // Every Include chain ends this deep at most; ssh refuses a deeper one.
    static constexpr int includeDepthLimit = 16;

private:
    enum class Kind : std::uint8_t { host, match, directive, enterInclude, leaveInclude };
    enum class Key : std::uint8_t {
        hostName,
        user,
        port,
        identityFile,
        proxyJump,
        proxyCommand,
        serverAliveInterval,
        serverAliveCountMax,
        connectTimeout,
        controlMaster,
        controlPath,
        controlPersist,
        canonicalize,
        canonicalDomains,
        canonicalFallbackLocal,
        canonicalPermittedCNAMEs,
        ignoreUnknown,
        // Not shown; followed only because ssh expands them before it connects.
        identityAgent,
        forwardAgent,
        remoteCommand,
        userKnownHostsFile,
        forward, // LocalForward, RemoteForward, DynamicForward: every one applies
        clearAllForwardings,
    };

    struct Statement {
        Kind kind = Kind::directive;
        Key key = Key::hostName;
        std::uint32_t file = 0;     // index into m_files
        std::uint32_t line = 0;
        std::uint32_t skipTo = 0;   // Host/Match: the next Host/Match line of the same file, or its end
        std::uint32_t block = 0;    // directive: the Host/Match line above it in its file, or noBlock
        // Host patterns; Match (criterion, argument) pairs, the criterion one
        // letter ("!" before it negating): a all, c canonical, f final, e exec,
        // h host, o originalhost, u user, l localuser; or the directive's
        // value (for ProxyJump: as ssh prints it, then the last hop's host,
        // user and port, "" and "0" for none given).
        std::vector<std::string> words;
        std::string text;               // the Host/Match line as written (trimmed); for a value ssh expands, its keyword as written
    };
    static constexpr std::uint32_t noBlock = UINT32_MAX;

    // A keyword this ssh doesn't know: it refuses the file there unless an
    // IgnoreUnknown in force by then names it, which can depend on the destination.
    struct Unknown {
        std::uint32_t position = 0; // the index the next statement gets
        std::uint32_t order = 0;    // the line's place among all lines read
        std::string keyword;        // lower case, as ssh matches it
        std::string refusal;
    };

    struct Reader; // one file's reading, line by line
    struct Walk;   // what one resolution carries through its passes
    struct Pass;   // one pass of a walk over the statements
    static SSHConfigResolver readText(std::string_view text, std::string configPath, Context context,
                                      SSHConfigResolver resolver);
    void read(std::string_view text, std::uint32_t file, int depth);
    // Files the block that starts at index under the names it can match;
    // false when it may match any name.
    bool fileBlock(std::uint32_t index);
    void walk(Walk& state, std::string_view hostForHostLines, bool finalPass) const;
    void apply(Walk& state, const Statement& statement, std::uint32_t index, bool uncertain) const;
    void applyExpanded(Walk& state, const Statement& statement, std::uint32_t index, bool uncertain) const;
    // The unknown keyword ssh refuses the file at, given the IgnoreUnknown
    // in force (its statement and patterns; UINT32_MAX for none); none when
    // every one is ignored.
    const Unknown* firstRefusedUnknown(std::uint32_t ignoreAt, const std::string& ignored) const;
    // The line that has ssh look the host name up (or may), once the first
    // pass has found it; none when ssh keeps the name as it is.
    struct LookupLine {
        std::uint32_t at = 0;   // the statement
        bool undecided = false; // it stands where a condition can't be decided here
    };
    std::optional<LookupLine> lookupLine(const Walk& state) const;
    // Why ssh refuses a jump host that is the destination itself, else empty.
    std::string jumpLoop(const Walk& state) const;
    Source sourceOf(std::uint32_t statement) const;

    Context m_context;
    std::vector<std::string> m_files;
    std::vector<std::string> m_includePatterns;
    // While the files are read: what each Include argument matched the first
    // time, for every later line that names it again.
    std::map<std::string, std::vector<std::string>> m_globbed;
    std::vector<Statement> m_statements;
    // The Host and Match blocks of the files read (not those inside another
    // such block, which a walk meets inside it) that only some names can
    // match, by the names: Host lines by their patterns, Match blocks by
    // their host or originalhost patterns. m_matchHostBlocks holds every
    // Match block filed under its host patterns, ascending.
    SSHPatternIndex m_hostLines{SSHPatternIndex::LetterCase::sensitive};
    SSHPatternIndex m_matchHosts{SSHPatternIndex::LetterCase::ignored};
    SSHPatternIndex m_matchOriginalHosts{SSHPatternIndex::LetterCase::ignored};
    std::vector<std::uint32_t> m_matchHostBlocks;
    // The statements outside those blocks, ascending: the only others a walk visits.
    std::vector<std::uint32_t> m_general;
    std::vector<Unknown> m_unknown;
    // The first of m_unknown (index) for each keyword, ascending.
    std::vector<std::uint32_t> m_firstOfEachUnknown;
    bool m_wantsFinalPass = false;
    std::string m_refusal;
    std::uint32_t m_refusalOrder = 0; // m_refusal's line's place among all lines read
    std::uint32_t m_linesRead = 0;
    std::size_t m_hostPatternsRead = 0; // the words of every Host line kept, the room m_hostLines needs
    // While fromTextFor reads: the names, and whether a line it passed over
    // could have changed what they resolve to.
    const std::vector<std::string>* m_readFor = nullptr;
    bool m_passedOverMatters = false;
};

} // namespace tw
