// Reading and writing configuration text, without touching the file system.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "support/SshJudgedConfigs.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

// Hosts and rules get fresh ids on every read; compare documents without them.
SSHConfigDocument withoutIds(SSHConfigDocument document)
{
    // Only managed hosts carry ids; raw blocks such as an unmanaged Match or Host * entry have
    // none, so they pass through unchanged.
    for (SSHConfigEntry& entry : document.entries) {
        // hostConfig() gives null for a raw-block entry, which is how the loop skips those.
        if (SSHHostConfig* host = entry.hostConfig()) {
            host->id = Uuid{};
            // Every forward rule gets a new id on each parse, so these ids are blanked too.
            for (PortForwardRule& rule : host->portForwards)
                rule.id = Uuid{};
            // Block lines point at their forward rule through forwardID. Those links also hold
            // per-read ids, so they are cleared, or two parses of the same text would still
            // compare unequal.
            for (SSHBlockLine& line : host->blockLines.edit())
                line.forwardID = Uuid{};
        }
    }
    // The document was taken by value, so the caller's copy keeps its ids.
    return document;
}

// Does exactly one read and one write. The rewrite table compares the result with its expected
// text.
std::string rewrite(std::string_view text)
{
    return engine::serialize(engine::parse(text));
}

// Records a non-fatal failure, showing the text, unless the parse yields exactly one managed host.
// On failure it returns a default host, so the caller's field checks still run and report what is
// off.
SSHHostConfig onlyHost(std::string_view text)
{
    // hosts() lists managed entries only, so a raw Host * or Match block in the text does not
    // count toward the one.
    const auto hosts = engine::parse(text).hosts();
    EXPECT_EQ(hosts.size(), 1u) << text;
    return hosts.empty() ? SSHHostConfig{} : hosts.front();
}

// The values given here (port 22, keep-alive 30/3/6, the ~/.ssh/cm-%C path, 10m) are the same ones
// WorkedExample expects the reader to give a block that leaves these fields out.
SSHHostConfig makeHost(std::vector<std::string> aliases, std::string hostName)
{
    // A host built in code has no block lines of its own. serializeHost therefore writes it from
    // the fields, and the keep-alive lines show up, as SerializeHost expects.
    return SSHHostConfig{Uuid::generate(), std::move(aliases), std::move(hostName), "", 22, "", 30, 3, 6, false,
                         "~/.ssh/cm-%C", "10m", "", {}, {}, {}, false};
}

// Each rule gets a new id and the fixed label "label". Passing enabled = false makes a rule the
// writer leaves out of the block, as the "every field" case of SerializeHost shows with its 9090
// rule.
PortForwardRule makeRule(PortForwardKind kind, std::string bind, std::int64_t localPort, std::string remoteHost,
                         std::int64_t remotePort, bool enabled = true)
{
    return PortForwardRule{Uuid::generate(), kind, std::move(bind), localPort, std::move(remoteHost), remotePort,
                           "label", enabled};
}

// Host * has a wildcard pattern, so it stays a raw block. The gpu block is managed, and it takes
// along the "# GPU box" line that sits at the start of the line directly above it.
const char* const workedExample = "Include ~/.ssh/config.d/*\n"
                                  "\n"
                                  "Host *\n"
                                  "    ServerAliveInterval 60\n"
                                  "\n"
                                  "# GPU box\n"
                                  "Host gpu gpu-lab\n"
                                  "    HostName 192.0.2.10\n"
                                  "    User dev\n"
                                  "    Port 2222\n"
                                  "    LocalForward 8888 localhost:8888\n"
                                  "    Compression yes\n";

// Input text and the text one read and one write make of it.
struct RewriteCase {
    // Shown through SCOPED_TRACE, so a failure names its case.
    const char* name;
    std::string input;
    // Equal to the input except where the cases normalise it: LF for CR LF, a line end added after
    // the last line, and an empty text written as one LF.
    std::string expected;
};

const std::vector<RewriteCase>& rewriteCases()
{
    // Built once, on the first call. OnePassReachesFixedPoint reuses these inputs as fixtures, so
    // every added case is also checked for reaching a fixed point.
    static const std::vector<RewriteCase> cases = {
        {"worked example: a managed block the save does not concern stays as read", workedExample,
         "Include ~/.ssh/config.d/*\n"
         "\n"
         "Host *\n"
         "    ServerAliveInterval 60\n"
         "\n"
         "# GPU box\n"
         "Host gpu gpu-lab\n"
         "    HostName 192.0.2.10\n"
         "    User dev\n"
         "    Port 2222\n"
         "    LocalForward 8888 localhost:8888\n"
         "    Compression yes\n"},
        {"empty text", "", "\n"},
        {"only preamble: the blank lines at its end stay as they stand", "Include a\n# note\n\n \t\n\n",
         "Include a\n# note\n\n \t\n\n"},
        {"blank lines at the top of the file stay there", "\n\nHost a\n  User u\n", "\n\nHost a\n  User u\n"},
        {"CR LF line ends become LF", "Include a\r\n\r\nHost box\r\n  User u\r\n", "Include a\n\nHost box\n  User u\n"},
        {"unmanaged blocks stay line for line, and so do the blank lines between blocks",
         "Host *.lan !bastion\n  User x   \n\n\n  # inner note\n\tForwardAgent yes\n\n\n\n"
         "Match host foo exec \"true\"\n\tUser y\n"
         "Host\n  User z\n"
         "Host a?c\n",
         "Host *.lan !bastion\n  User x   \n\n\n  # inner note\n\tForwardAgent yes\n\n\n\n"
         "Match host foo exec \"true\"\n\tUser y\n"
         "Host\n  User z\n"
         "Host a?c\n"},
        {"negated pattern alone", "Host !x\n  User q\n", "Host !x\n  User q\n"},
        {"only the comment directly above a block travels with it; one that ends a block stays there",
         "Host *\n  User a\n# stays with the first block\n\n# also stays\n# above second\nHost two\n  User b\n"
         "# upper: ends the managed block and stays with it\n# lower: above the third\nMatch all\n  User c\n",
         "Host *\n  User a\n# stays with the first block\n\n# also stays\n"
         "# above second\nHost two\n  User b\n# upper: ends the managed block and stays with it\n"
         "# lower: above the third\nMatch all\n  User c\n"},
        {"a comment above the first block stays in the preamble", "Include x\n# about box\nHost box\n",
         "Include x\n# about box\nHost box\n"},
        {"a managed block keeps its spelling, order, inner blank lines and defaults it never had",
         "  host   one\ttwo\n"
         "\n"
         "  HostName=buildbox\n"
         "  Port 22\n"
         "  ProxyJump \"jump\"\n"
         "  IdentityFile ~/.ssh/id_x\n"
         "  ControlMaster yes\n"
         "  ControlPersist \"5m\"\n"
         "  ServerAliveInterval 2\n"
         "  ServerAliveCountMax 9\n"
         "  ConnectTimeout 12\n"
         "  SendEnv LANG LC_*\n"
         "  Compression\n",
         "  host   one\ttwo\n"
         "\n"
         "  HostName=buildbox\n"
         "  Port 22\n"
         "  ProxyJump \"jump\"\n"
         "  IdentityFile ~/.ssh/id_x\n"
         "  ControlMaster yes\n"
         "  ControlPersist \"5m\"\n"
         "  ServerAliveInterval 2\n"
         "  ServerAliveCountMax 9\n"
         "  ConnectTimeout 12\n"
         "  SendEnv LANG LC_*\n"
         "  Compression\n"},
        {"a comment or an Include inside keeps every line in its place",
         "Host c\n  # about the name\n  HostName=buildbox\n  Port 2200\n  Include extra.conf\n  User dev\n"
         "  LocalForward 8080 localhost:80\n  # last words\n",
         "Host c\n  # about the name\n  HostName=buildbox\n  Port 2200\n  Include extra.conf\n  User dev\n"
         "  LocalForward 8080 localhost:80\n  # last words\n"},
        {"sharing off keeps its ControlPath and ControlPersist, which ssh -O and a later switch use",
         "Host s\n  ControlPath /tmp/%C\n  ControlPersist 1h\n  ControlMaster no\n",
         "Host s\n  ControlPath /tmp/%C\n  ControlPersist 1h\n  ControlMaster no\n"},
        {"forwards stay where they stand; a forward without a rule stays a directive",
         "Host f\n  LocalForward 8080\n  RemoteForward 9000 localhost:3000\n  ControlMaster auto\n  ControlPath ~/cm\n"
         "  DynamicForward 1080\n  LocalForward localhost:7860 10.0.0.2:7860\n  LocalForward 1 host\n",
         "Host f\n  LocalForward 8080\n  RemoteForward 9000 localhost:3000\n  ControlMaster auto\n  ControlPath ~/cm\n"
         "  DynamicForward 1080\n  LocalForward localhost:7860 10.0.0.2:7860\n  LocalForward 1 host\n"},
        {"repeated directives, which ssh ignores after the first, stay",
         "Host r\n  Port 0\n  User a\n  User b\n  Port \"2222\"\n  Port 2200\n  HostName one\n  HostName two\n"
         "  IdentityFile ~/.ssh/a\n  IdentityFile ~/.ssh/b\n  ProxyJump j1\n  ProxyJump j2\n",
         "Host r\n  Port 0\n  User a\n  User b\n  Port \"2222\"\n  Port 2200\n  HostName one\n  HostName two\n"
         "  IdentityFile ~/.ssh/a\n  IdentityFile ~/.ssh/b\n  ProxyJump j1\n  ProxyJump j2\n"},
        {"trailing comments and quotes stay",
         "Host t\n  User dev # main account\n  HostName 192.0.2.1 # office\n  Port 2222 # ssh\n"
         "  IdentityFile \"~/.ssh/my key\" # work\n  ProxyJump 'gate' #via\n  LocalForward 8080 localhost:80 # web\n"
         "  SendEnv LANG # kept as written\n",
         "Host t\n  User dev # main account\n  HostName 192.0.2.1 # office\n  Port 2222 # ssh\n"
         "  IdentityFile \"~/.ssh/my key\" # work\n  ProxyJump 'gate' #via\n  LocalForward 8080 localhost:80 # web\n"
         "  SendEnv LANG # kept as written\n"},
        {"block starts ssh sees: Host=, Match=, a CR before the keyword",
         "Host a\n  HostName 10.0.0.1\n  User alice\n\rHost evil\n  HostName 10.6.6.6\n  User mallory\n"
         "Host=b\n  User bob\nMatch=all\n  User c\n",
         "Host a\n  HostName 10.0.0.1\n  User alice\n"
         "\rHost evil\n  HostName 10.6.6.6\n  User mallory\n"
         "Host=b\n  User bob\n"
         "Match=all\n  User c\n"},
        {"several aliases without HostName keep going to each their own",
         "Host web1 web2 web3\n  User deploy\n", "Host web1 web2 web3\n  User deploy\n"},
        {"a line ssh rejects stays as written",
         "Host q\n  ControlMaster yes\n  ControlPersist \"\"\n  User a b\n",
         "Host q\n  ControlMaster yes\n  ControlPersist \"\"\n  User a b\n"},
        {"a ProxyJump after a ProxyCommand stays behind it, where ssh ignores it",
         "Host p\n  ProxyCommand nc %h %p\n  ProxyJump j\n", "Host p\n  ProxyCommand nc %h %p\n  ProxyJump j\n"},
        {"a lone CR inside a line stays", "Host *\n  User a\rb\n", "Host *\n  User a\rb\n"},
        {"CRs before a line end and at the end of the text go", "Host *\r\r\n  User a\r\r\r", "Host *\n  User a\n"},
        {"blank lines that hold blanks or tabs stay as they stand, between blocks and at the end of one",
         "Include x\n \t\n\nHost a\n  User u\n  \n\t\n\nHost *\n  User w\n \n\n# about b\nHost b\n",
         "Include x\n \t\n\nHost a\n  User u\n  \n\t\n\nHost *\n  User w\n \n\n# about b\nHost b\n"},
        {"blank lines at the end of the file stay", "Host a\n  User u\n\n \n\t\n", "Host a\n  User u\n\n \n\t\n"},
        {"a last blank line without a line end gets one", "Host a\n  User u\n  ", "Host a\n  User u\n  \n"},
        {"blank lines alone are the file", " \n\n", " \n\n"},
        {"blank lines with CR LF keep their blanks", "Host a\r\n \t\r\n\r\nHost b\r\n\t\r\n", "Host a\n \t\n\nHost b\n\t\n"},
    };
    // A reference to the static is returned, so callers must not expect a fresh copy per call.
    return cases;
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

TEST(SSHConfigReaderTest, WorkedExample)
{
    // Host * is not managed, so the document holds one raw entry and one host entry. The Include
    // line stays outside both.
    const SSHConfigDocument document = engine::parse(workedExample);
    // preambleLines holds the Include alone, without the blank line after it. The rewrite table
    // still gets that blank line back for the same text.
    EXPECT_EQ(document.preambleLines, std::vector<std::string>{"Include ~/.ssh/config.d/*"});
    // One raw entry (Host *) and one managed host (gpu gpu-lab).
    ASSERT_EQ(document.entries.size(), 2u);
    ASSERT_NE(document.entries[0].raw(), nullptr);
    // A raw entry keeps its lines exactly as written, indentation included, with no trailing blank
    // line.
    EXPECT_EQ(document.entries[0].raw()->lines, (std::vector<std::string>{"Host *", "    ServerAliveInterval 60"}));

    // hostConfig() is non-null only for the managed entry.
    const SSHHostConfig* host = document.entries[1].hostConfig();
    ASSERT_NE(host, nullptr);
    // Both patterns on the Host line become aliases, in the order written.
    EXPECT_EQ(host->aliases, (std::vector<std::string>{"gpu", "gpu-lab"}));
    EXPECT_EQ(host->hostName, "192.0.2.10");
    EXPECT_EQ(host->user, "dev");
    EXPECT_EQ(host->port, 2222);
    // Fields the block never names take the reader's defaults: empty identity file and jump host,
    // keep-alive 30/3/6, sharing off, the cm-%C path and 10m persist.
    EXPECT_EQ(host->identityFile, "");
    EXPECT_EQ(host->proxyJump, "");
    // The ServerAliveInterval 60 in the raw Host * block is not merged into this host, which keeps
    // the default 30.
    EXPECT_EQ(host->serverAliveInterval, 30);
    EXPECT_EQ(host->serverAliveCountMax, 3);
    EXPECT_EQ(host->connectTimeout, 6);
    EXPECT_FALSE(host->controlMaster);
    EXPECT_EQ(host->controlPath, "~/.ssh/cm-%C");
    EXPECT_EQ(host->controlPersist, "10m");
    ASSERT_EQ(host->portForwards.size(), 1u);
    const PortForwardRule& rule = host->portForwards[0];
    EXPECT_EQ(rule.kind, PortForwardKind::local);
    // The LocalForward line gave no bind address, so the rule gets 127.0.0.1.
    EXPECT_EQ(rule.bindAddress, "127.0.0.1");
    EXPECT_EQ(rule.localPort, 8888);
    EXPECT_EQ(rule.remoteHost, "localhost");
    EXPECT_EQ(rule.remotePort, 8888);
    // The label is inferred from the target port 8888, the same mapping that InferLabel checks.
    EXPECT_EQ(rule.label, "Jupyter Lab");
    EXPECT_TRUE(rule.isEnabled);
    // The comment sits at the start of the line directly above the Host line, so it belongs to
    // this host and not to Host * above it.
    EXPECT_EQ(host->leadingComments, std::vector<std::string>{"# GPU box"});
    // Compression has no field of its own, so it is kept as a key/value pair spelled as read.
    EXPECT_EQ(host->extraDirectives, (std::vector<SSHDirective>{{"Compression", "yes"}}));
    EXPECT_FALSE(host->isWindowsHint);
}

TEST(SSHConfigReaderTest, EveryReadGivesFreshIds)
{
    // Only the gpu block is managed, hence one host from each parse.
    const auto first = engine::parse(workedExample).hosts();
    const auto second = engine::parse(workedExample).hosts();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Two parses of the same text never share a host id.
    EXPECT_NE(first[0].id, second[0].id);
    // Rule ids are fresh per parse as well.
    EXPECT_NE(first[0].portForwards[0].id, second[0].portForwards[0].id);
    // With every id cleared, the two parses compare equal, so ids are the only thing that varies
    // between reads.
    EXPECT_EQ(withoutIds(engine::parse(workedExample)), withoutIds(engine::parse(workedExample)));
}

TEST(SSHConfigReaderTest, EmptyTextAndTextWithoutBlocks)
{
    // Empty text gives an empty preamble and no entries. The writer still turns this into a single
    // LF.
    const SSHConfigDocument empty = engine::parse("");
    EXPECT_TRUE(empty.preambleLines.empty());
    EXPECT_TRUE(empty.entries.empty());

    // The three blank lines at the end are dropped from the preamble, while the blank between the
    // Include and "# c" stays. The rewrite table shows trailing blanks still coming back on write.
    const SSHConfigDocument preambleOnly = engine::parse("Include a\n\n# c\n\n\n");
    EXPECT_EQ(preambleOnly.preambleLines, (std::vector<std::string>{"Include a", "", "# c"}));
    EXPECT_TRUE(preambleOnly.entries.empty());
}

TEST(SSHConfigReaderTest, BlockStarts)
{
    struct Case {
        const char* text;
        // 1 when the first line starts a block, 0 when it stays in the preamble.
        std::size_t entries; // blocks after the first line's block start
        // Managed means a Host line whose patterns are all plain names: no wildcard, negation,
        // blank inside quotes or unclosed quote.
        bool managed;        // the block of the first line is a managed host
    };
    // Host and Match are recognised in any case, after indentation or a CR, and followed by
    // blanks, a tab or "=". Hostname and Matchall are other keywords, and a commented-out line
    // starts nothing.
    const Case cases[] = {
        {"Host a\n", 1, true},
        {"   hOsT\ta\n", 1, true},            // indented, tab, any case
        {"HOST a b c\n", 1, true},
        {"Host\n", 1, false},                 // no patterns
        {"Host   \n", 1, false},
        {"Match all\n", 1, false},
        {"match\tuser x\n", 1, false},
        {"Host=a\n", 1, true},                // "=" after the keyword, as ssh reads it
        {"Host = a b\n", 1, true},
        {"\rHost a\n", 1, true},              // ssh skips the CR
        {"Match=all\n", 1, false},
        {"Host a # note\n", 1, true},
        {"Hostname a\n", 0, false},
        {"Matchall\n", 0, false},
        {"Match\n", 1, false},
        {"Host \"a b\"\n", 1, false},           // one pattern with a blank cannot be written back as one
        {"Host a \"\n", 1, false},              // an unclosed quote
        {"# Host a\n", 0, false},
        {"Host a*\n", 1, false},
        {"Host a b?\n", 1, false},
        {"Host a !b\n", 1, false},
    };
    // Each text has a single line ending in LF.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SSHConfigDocument document = engine::parse(c.text);
        ASSERT_EQ(document.entries.size(), c.entries);
        // When no block starts, the whole line is kept in the preamble.
        if (c.entries == 0) {
            EXPECT_EQ(document.preambleLines.size(), 1u);
            continue;
        }
        // Every block-starting case begins at the first line, so nothing comes before the block.
        EXPECT_TRUE(document.preambleLines.empty());
        EXPECT_EQ(document.entries[0].isHost(), c.managed);
        // An unmanaged block keeps its Host or Match line byte for byte, including a leading CR,
        // odd case, tabs or an "=".
        if (!c.managed) {
            // The first line runs up to the first LF. For "\rHost a\n" it is "\rHost a", CR
            // included.
            const std::string firstLine(c.text, std::string_view(c.text).find('\n'));
            EXPECT_EQ(document.entries[0].raw()->lines.front(), firstLine);
        }
    }
}

TEST(SSHConfigReaderTest, LeadingComments)
{
    const SSHConfigDocument document = engine::parse("Host one\n"
                                                     "  User a\n"
                                                     "# far\n"
                                                     "\n"
                                                     "Host two\n"
                                                     "# upper\n"
                                                     "# lower\n"
                                                     "Host three\n"
                                                     "  # indented comment\n"
                                                     "Match all\n");
    // Three managed hosts plus the raw Match block.
    ASSERT_EQ(document.entries.size(), 4u);
    // hosts() skips the raw Match entry, so hosts[2] is the block for "Host three".
    const auto hosts = document.hosts();
    ASSERT_EQ(hosts.size(), 3u);
    // Comments above the first block go to the preamble, as a rewrite-table case also shows.
    EXPECT_TRUE(hosts[0].leadingComments.empty()); // the first block never has one
    EXPECT_TRUE(hosts[1].leadingComments.empty()); // "# far" is parted from it by a blank line
    // Of two comment lines above Host three, only the one directly touching the Host line travels
    // with it.
    EXPECT_EQ(hosts[2].leadingComments, std::vector<std::string>{"# lower"});
    EXPECT_TRUE(hosts[1].extraDirectives.empty()); // "# upper" ended block two and is not carried
    // An indented comment stays in the block it stands in: only one at the
    // start of its line goes with the block below.
    EXPECT_EQ(document.entries[3].raw()->lines, (std::vector<std::string>{"Match all"}));
    // blockText holds the host's own source lines, each ending in LF. The indented comment is the
    // last of them, and the Match line is not included.
    EXPECT_EQ(hosts[2].blockText, "Host three\n  # indented comment\n");
}

// Deleting a host takes only its own lines: a comment indented in the block
// above stays there, and one at the start of the line directly above the
// Host line goes with the host.
TEST(SSHConfigReaderTest, ADeleteTakesOnlyTheCommentThatGoesWithTheHost)
{
    // Each text ends with a host a whose deletion is checked.
    struct Case {
        const char* text;
        // The text serialize gives once every entry with first alias "a" is removed.
        const char* after; // once a is deleted
    };
    // A comment travels with a only if it is unindented and on the line directly above "Host a".
    // Indented comments, or ones parted from a by a blank line, stay in the block above.
    const Case cases[] = {
        {"Host x\n    User xu\n    # Port 2222\nHost a\n    User au\n", "Host x\n    User xu\n    # Port 2222\n"},
        {"Host x\n    User xu\n# about a\nHost a\n    User au\n", "Host x\n    User xu\n"},
        {"Host x\n    User xu\n    # one\n# about a\nHost a\n    User au\n", "Host x\n    User xu\n    # one\n"},
        {"Match all\n    User m\n\t# note\nHost a\n    User au\n", "Match all\n    User m\n\t# note\n"},
        {"Host x\n    User xu\n\n    # parted\nHost a\n    User au\n", "Host x\n    User xu\n\n    # parted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SSHConfigDocument document = engine::parse(c.text);
        // For the raw Match entry hostConfig() is null, and the && stops before aliases.front() is
        // reached.
        std::erase_if(document.entries, [](const SSHConfigEntry& entry) {
            return entry.hostConfig() && entry.hostConfig()->aliases.front() == "a";
        });
        // Nothing is rewritten in the remaining block: it comes out exactly as it was read.
        EXPECT_EQ(engine::serialize(document), c.after);
    }
}

TEST(SSHConfigReaderTest, HostFields)
{
    struct Case {
        // Lines placed under "Host box". An empty body shows that HostName falls back to the first
        // alias.
        const char* body;
        std::function<void(const SSHHostConfig&)> check;
    };
    const Case cases[] = {
        {"", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "box"); }},
        {"HostName buildbox", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "buildbox"); }},
        {"HostName=buildbox", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "buildbox"); }},
        {"HostName = buildbox", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "buildbox"); }},
        {"HostName \"buildbox\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "buildbox"); }},
        {"HostName \"", [](const SSHHostConfig& h) { // ssh rejects the unclosed quote; the line is kept as written
             // The unclosed quote leaves HostName at its fallback value, the alias box.
             EXPECT_EQ(h.hostName, "box");
             // The refused line is kept as an extra directive with its value as written, quote
             // included.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"HostName", "\""}}));
         }},
        {"hostname \"\"x\"\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "x"); }},
        {"HostName 192.0.2.1 # office", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "192.0.2.1"); }},
        {"HostName a#b", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "a#b"); }},
        {"User dev # main account", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "dev"); }},
        {"User 'it''s'", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "its"); }},
        {"User a\\ b", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "a b"); }},
        {"User a b", [](const SSHHostConfig& h) { // ssh rejects the extra word; the line is kept as written
             // The extra word makes the whole line invalid, so user stays empty rather than taking
             // "a".
             EXPECT_EQ(h.user, "");
             // The directive keeps the full value "a b", so writing it back reproduces the line.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"User", "a b"}}));
         }},
        {"IdentityFile \"~/.ssh/my key\" # work", [](const SSHHostConfig& h) {
             // The quoted path with its blank counts as one word, and the trailing comment is
             // dropped.
             EXPECT_EQ(h.identityFile, "~/.ssh/my key");
             // A line that filled a field is not also listed as an extra directive.
             EXPECT_TRUE(h.extraDirectives.empty());
         }},
        {"User a\nUser b", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "a"); }},
        {"HostName a\nHostName=b", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "a"); }},
        {"User \"John Smith\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "John Smith"); }},
        {"IdentityFile \"~/My Keys/id\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.identityFile, "~/My Keys/id"); }},
        {"Port 0", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 22); }},
        {"Port 70000", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 22); }},
        {"Port ssh", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 22); }},
        {"Port \"2222\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 2222); }},
        {"Port 2222 # ssh", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 2222); }},
        {"Port 2201\nPort 2202", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 2201); }},
        {"Port 2200\nPort 0", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 2200); }},
        {"Port +2201", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 2201); }},
        {"Port 99999999999999999999", [](const SSHHostConfig& h) { EXPECT_EQ(h.port, 22); }},
        {"ServerAliveInterval 0", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveInterval, 0); }},
        {"ServerAliveInterval -1", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveInterval, 30); }},
        {"ServerAliveCountMax 0", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveCountMax, 0); }},
        {"ServerAliveCountMax -1", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveCountMax, 3); }},
        {"ServerAliveInterval 1m30s", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveInterval, 90); }},
        {"ServerAliveInterval 1x", [](const SSHHostConfig& h) { // ssh refuses the time
             // "1x" is no time ssh accepts, so the default 30 stays, while "1m30s" in the case
             // above gives 60 + 30 = 90 seconds.
             EXPECT_EQ(h.serverAliveInterval, 30);
             // Kept as a directive so the line survives the next write unchanged.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"ServerAliveInterval", "1x"}}));
         }},
        {"ServerAliveCountMax 1", [](const SSHHostConfig& h) { EXPECT_EQ(h.serverAliveCountMax, 1); }},
        {"ConnectTimeout 0", [](const SSHHostConfig& h) { EXPECT_EQ(h.connectTimeout, 0); }}, // ssh takes it
        {"ConnectTimeout 2m\nConnectTimeout 5", [](const SSHHostConfig& h) { EXPECT_EQ(h.connectTimeout, 120); }},
        {"ConnectTimeout 15", [](const SSHHostConfig& h) { EXPECT_EQ(h.connectTimeout, 15); }},
        {"ControlMaster AUTO", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlMaster autoask", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlMaster no\nControlMaster yes", [](const SSHHostConfig& h) { EXPECT_FALSE(h.controlMaster); }},
        {"ControlMaster yes\nControlMaster no", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlMaster ask", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlMaster True", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlMaster false\nControlMaster yes", [](const SSHHostConfig& h) { EXPECT_FALSE(h.controlMaster); }},
        {"ControlMaster maybe\nControlMaster yes", [](const SSHHostConfig& h) { // ssh refuses the word
             // The refused "maybe" does not count as the first value. The later "yes" does, unlike
             // "no" then "yes", where the first valid word wins and sharing stays off.
             EXPECT_TRUE(h.controlMaster);
             // The refused word is kept, even though a later line set the field.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"ControlMaster", "maybe"}}));
         }},
        {"User a\xC2\xA0", [](const SSHHostConfig& h) { EXPECT_EQ(h.user, "a\xC2\xA0"); }}, // part of the word to ssh
        {"HostName \xE3\x80\x80h", [](const SSHHostConfig& h) { EXPECT_EQ(h.hostName, "\xE3\x80\x80h"); }},
        {"\xC2\xA0User a", [](const SSHHostConfig& h) { // a keyword ssh cannot read: no field, no directive
             // With the keyword unreadable, the line fills no field and is not offered as a
             // directive either.
             EXPECT_EQ(h.user, "");
             EXPECT_TRUE(h.extraDirectives.empty());
         }},
        {"ControlMaster \"yes\"", [](const SSHHostConfig& h) { EXPECT_TRUE(h.controlMaster); }},
        {"ControlPath \"/tmp/cm %C\"", [](const SSHHostConfig& h) { EXPECT_EQ(h.controlPath, "/tmp/cm %C"); }},
        {"ControlPersist 4h", [](const SSHHostConfig& h) { EXPECT_EQ(h.controlPersist, "4h"); }},
        {"PROXYJUMP bastion", [](const SSHHostConfig& h) { EXPECT_EQ(h.proxyJump, "bastion"); }},
        {"sendenv LANG\nCompression\n=orphan", [](const SSHHostConfig& h) {
             // The key keeps its spelling ("sendenv"), and Compression without a value gets an
             // empty value. "=orphan" has an empty key, so it yields no directive.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"sendenv", "LANG"}, {"Compression", ""}}));
         }},
        {"LocalForward 8088 h:88 extra\nDynamicForward 1080 x", [](const SSHHostConfig& h) { // ssh refuses both
             // Neither line becomes a rule. Both lines carry a word ssh would refuse.
             EXPECT_TRUE(h.portForwards.empty());
             // Each is kept verbatim as a directive, so writing back changes nothing.
             EXPECT_EQ(h.extraDirectives, (std::vector<SSHDirective>{{"LocalForward", "8088 h:88 extra"},
                                                                     {"DynamicForward", "1080 x"}}));
         }},
        {"LocalForward 8080\nLocalForward 8080 host", [](const SSHHostConfig& h) {
             // A LocalForward needs a listen port and a host:port target. A lone port, or a target
             // without a port, fails parseForwardRule.
             EXPECT_TRUE(h.portForwards.empty());
             EXPECT_EQ(h.extraDirectives,
                       (std::vector<SSHDirective>{{"LocalForward", "8080"}, {"LocalForward", "8080 host"}}));
         }},
    };
    // Each case parses its own one-host text, so checks don't leak between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The body ends with an LF, so its last line is read as a whole line.
        c.check(onlyHost(std::string("Host box\n") + c.body + "\n"));
    }
}

TEST(SSHConfigReaderTest, WindowsHint)
{
    struct Case {
        const char* text;
        bool windows;
    };
    // The hint comes from aliases and HostName, lowered and searched for hint words anywhere
    // inside them, or from a user that is exactly the default Windows account name.
    const Case cases[] = {
        {"Host gpu\n", false},
        {"Host darwin-mini\n", true}, // "win" inside a longer word counts
        {"Host Gaming-WIN11\n", true},
        {"Host box\n  HostName winbox.lan\n", true},
        {"Host box\n  User Administrator\n", true},
        {"Host box\n  User administrator\n", false}, // the account name must match exactly
        {"Host DESKTOP-7Q2M1\n", true},
        {"Host studio\n  HostName laptop-k3.tail.ts.net\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // onlyHost also fails the case if the text does not parse to exactly one managed host.
        EXPECT_EQ(onlyHost(c.text).isWindowsHint, c.windows);
    }
    EXPECT_EQ(defaultWindowsUserName, "Administrator");
    // Hint words must already be lower case, since they are compared with lowered names such as
    // Gaming-WIN11.
    for (std::string_view word : windowsHostHintWords)
        EXPECT_EQ(std::string(word), text::toLowerASCII(word));
    // The alias for the local machine must not be empty.
    EXPECT_FALSE(localMachineAlias.empty());
}

TEST(SSHConfigReaderTest, SplitDirective)
{
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // The key ends at the first blank, tab or "=". One "=" and the blanks around it are eaten, and
    // the value is the rest of the line. So "A==b" gives key A and value "=b", and "=dev" gives an
    // empty key.
    const Case cases[] = {
        {"User dev", "User", "dev"},
        {"User=dev", "User", "dev"},
        {"User= dev", "User", "dev"},
        {"User =dev", "User", "dev"},
        {"User = dev", "User", "dev"},
        {"User\tdev", "User", "dev"},
        {"ProxyCommand ssh -W %h:%p jump", "ProxyCommand", "ssh -W %h:%p jump"},
        {"LocalCommand echo a=b", "LocalCommand", "echo a=b"},
        {"Compression", "Compression", ""},
        {"=dev", "", "dev"},
        {"A==b", "A", "=b"},
        {"User\xC2\xA0" "dev", "User\xC2\xA0" "dev", ""}, // ssh parts only at blanks, tabs and CRs
        {"User dev\xE3\x80\x80", "User", "dev\xE3\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Gives the key and value as separate strings, which compare directly with the case's C
        // strings.
        const auto [key, value] = engine::splitDirective(c.line);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

TEST(SSHConfigReaderTest, ForwardRules)
{
    struct Case {
        PortForwardKind kind;
        const char* value;
        const char* bind;
        std::int64_t localPort;
        const char* remoteHost;
        std::int64_t remotePort;
        const char* label;
    };
    using enum PortForwardKind;
    const Case cases[] = {
        {remote, "9000 localhost:3000", "127.0.0.1", 3000, "localhost", 9000, "Web Dev Server"},
        {dynamic, "1080", "127.0.0.1", 1080, "0.0.0.0", 1080, "SOCKS5 动态代理"},
        {local, ":8080 :80", "127.0.0.1", 8080, "127.0.0.1", 80, "自定义映射 :80"},
        {local, "[::1]:8080 [::1]:80", "[::1]", 8080, "::1", 80, "自定义映射 :80"},
        {local, "0.0.0.0:7860 192.0.2.10:7860", "0.0.0.0", 7860, "192.0.2.10", 7860, "Gradio / WebUI"},
        {local, "11434 127.0.0.1:11434 extra pieces", "127.0.0.1", 11434, "127.0.0.1", 11434, "Ollama API"},
        {local, "0 h:70000", "127.0.0.1", 0, "h", 70000, "自定义映射 :70000"}, // no range test
        {local, "8188\t[[h]]:8188", "127.0.0.1", 8188, "h", 8188, "ComfyUI"},
        {remote, "*:2222 127.0.0.1:3389", "*", 3389, "127.0.0.1", 2222, "Windows RDP"},
        {dynamic, "localhost:1081", "localhost", 1081, "0.0.0.0", 1081, "SOCKS5 动态代理"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // nullopt means the value is not a rule. The reader then keeps such a line as an extra
        // directive.
        const auto rule = engine::parseForwardRule(c.kind, c.value);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->kind, c.kind);
        EXPECT_EQ(rule->bindAddress, c.bind);
        EXPECT_EQ(rule->localPort, c.localPort);
        EXPECT_EQ(rule->remoteHost, c.remoteHost);
        EXPECT_EQ(rule->remotePort, c.remotePort);
        EXPECT_EQ(rule->label, c.label);
        EXPECT_TRUE(rule->isEnabled);
        // Each parsed rule gets a new id, never the null one.
        EXPECT_FALSE(rule->id.isNull());
    }

    // These fail: a lone port, a target without a numeric port, a non-numeric listen port, and an
    // empty value for any kind.
    const std::pair<PortForwardKind, const char*> failures[] = {
        {local, "8080"}, {local, "8080 host"}, {local, "8080 host:http"}, {local, "x:y host:80"},
        {remote, "9000"}, {dynamic, ""}, {dynamic, "socks"}, {local, ""},
    };
    for (const auto& [kind, value] : failures)
        EXPECT_FALSE(engine::parseForwardRule(kind, value).has_value()) << value;
}

TEST(SSHConfigReaderTest, InferLabel)
{
    // The known ports map to fixed names. Any other port, negative ones included, gets the
    // fallback text followed by ":" and the number, such as ":80" or ":-1".
    const std::pair<std::int64_t, const char*> cases[] = {
        {3000, "Web Dev Server"}, {3389, "Windows RDP"}, {7860, "Gradio / WebUI"}, {8188, "ComfyUI"},
        {8888, "Jupyter Lab"},    {11434, "Ollama API"}, {80, "自定义映射 :80"},  {-1, "自定义映射 :-1"},
    };
    for (const auto& [port, label] : cases)
        EXPECT_EQ(engine::inferLabel(port), label) << port;
}

TEST(SSHConfigReaderTest, ParseHostBlockRejectsUnmanagedBlocks)
{
    // Only a Host line with plain names makes a managed host. Match, a bare Host, a wildcard and
    // an empty line list all give nullopt.
    EXPECT_FALSE(engine::parseHostBlock({"Match all"}, {}).has_value());
    EXPECT_FALSE(engine::parseHostBlock({"Host"}, {}).has_value());
    EXPECT_FALSE(engine::parseHostBlock({"Host *"}, {}).has_value());
    EXPECT_FALSE(engine::parseHostBlock({}, {}).has_value());
    // The second argument is taken as the block's leading comments unchanged.
    const auto host = engine::parseHostBlock({"Host a", "  User u"}, {"# note"});
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->user, "u");
    EXPECT_EQ(host->leadingComments, std::vector<std::string>{"# note"});
}

// ---------------------------------------------------------------------------
// Writer

TEST(SSHConfigWriterTest, RewriteTable)
{
    // The trace names the failing case, since the inputs are long.
    for (const RewriteCase& c : rewriteCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite(c.input), c.expected);
    }
}

// One pass reaches the fixed point: reading what was written gives the same
// document back, and writing that gives the same bytes.
TEST(SSHConfigWriterTest, OnePassReachesFixedPoint)
{
    std::vector<std::string> fixtures;
    for (const RewriteCase& c : rewriteCases())
        fixtures.push_back(c.input);
    // These extra fixtures probe quoting, "=" inside values, IPv6 brackets, no-break and other
    // wide spaces, and bytes that are not valid UTF-8.
    fixtures.insert(fixtures.end(), {
        "Host a\n  HostName \"\"\n",              // an empty host name
        "Host a\n  HostName\n",
        "Host a\n  Host=b\n  MATCH=all\n",        // would start blocks if written with a blank
        "Host a\n  A = =b\n  B==c\n",            // values that begin with "="
        "Host a\n  User \"\"x\"\"\n",             // a value that still looks quoted
        "Host a\n  User = \"=x\"\n",
        "Host a\n  IdentityFile \"~/My Keys/id\"\n  ControlMaster auto\n  ControlPath \"~/s p/%C\"\n",
        "Host a\n  LocalForward [::1]:8080 [::1]:80\n  RemoteForward [fe80::1]:9 [::]:7\n  DynamicForward [::1]:1080\n",
        "Host a\n  LocalForward x:y:8080 h:80\n  LocalForward ]:1 [:]:2\n",
        "Host a\n  LocalForward [::1]:8080 [:\\\"]:80\n  RemoteForward 9 \"h #x:1\"\n", // quoted words a rule cannot hold
        "Host a\n  ServerAliveInterval 1\n  Port +00022\n",
        "Host a\xC2\xA0" "b\n  User\xE3\x80\x80u\xE2\x80\xAF\n",
        "# only\n# comments\n",
        "\n\n\nHost x\n\n\n",
        "Host a\n# c\nHost b\n# d\nHost *\n# e\nHost c\n",
        "Host x\n\xFF\xFE broken utf-8 \xC2\n",
    });
    for (const std::string& fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const SSHConfigDocument first = engine::parse(fixture);
        // gtest evaluates the streamed message only when the assertion fails, that is, when the
        // optional holds a reason, so the dereference has a value.
        ASSERT_FALSE(engine::unwritableReason(first).has_value()) << *engine::unwritableReason(first);
        // The first write may normalise line ends and quoting. The fixed point is checked from
        // here on.
        const std::string written = engine::serialize(first);
        const SSHConfigDocument reread = engine::parse(written);
        const std::string rewritten = engine::serialize(reread);
        // A second read and write must leave the bytes unchanged.
        EXPECT_EQ(rewritten, written);
        // Reading the rewritten text gives the same document as reading the first write, ids
        // aside.
        EXPECT_EQ(withoutIds(engine::parse(rewritten)), withoutIds(reread));
    }
}

// What the program holds after a save is what the file holds: writing it
// again gives the file's bytes, also when an edit left a blank line at the end
// of a block, and the next save of another host changes only that host's line.
TEST(SSHConfigWriterTest, TheDocumentAsWrittenIsTheFileJustWritten)
{
    // Returns a reference into the document's entries, so it stays valid only while entries is not
    // resized.
    const auto named = [](SSHConfigDocument& document, const std::string& alias) -> SSHHostConfig& {
        for (SSHConfigEntry& entry : document.entries)
            if (SSHHostConfig* host = entry.hostConfig(); host && host->primaryAlias() == alias)
                return *host;
        // A fixture without the alias throws, which fails the case instead of editing the wrong
        // host.
        throw std::runtime_error("no host " + alias);
    };
    struct Case {
        const char* name;
        // Each text holds host z, whose User line the second save edits.
        const char* text; // every one holds a host z, which the next save edits
        std::function<void(SSHHostConfig&)> edit; // of the host a
    };
    // Each edit leaves a's block in a shape the next save could misread: a blank or tab line at
    // its end, a comment left last, a field added among blank lines, or a renamed Host line.
    const Case cases[] = {
        {"the last field cleared above a blank line that holds blanks", "Host a\n  \n  User u\nHost z\n  User v\n",
         [](SSHHostConfig& h) { h.user.clear(); }},
        {"the last field of the last block cleared below a tab", "Host z\n  User v\n\nHost a\n  Port 2\n\t\n  User u\n\n",
         [](SSHHostConfig& h) { h.user.clear(); }},
        {"the only line cleared", "Host a\n  User u\n \nHost z\n  User v\n", [](SSHHostConfig& h) { h.user.clear(); }},
        {"a comment left last, directly above the next block", "Host a\n  # the account\n  User u\nHost z\n  User v\n",
         [](SSHHostConfig& h) { h.user.clear(); }},
        {"a field added to a block with blank lines around it", "\t\nHost a\n\n  User u\n \n\nHost z\n  User v\n\t\n",
         [](SSHHostConfig& h) { h.port = 2200; }},
        {"a renamed block", "Host a b # two names\n  User u\n  \t\nHost z\n  User v\n",
         [](SSHHostConfig& h) { h.aliases = {"a", "a2"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSHConfigDocument document = engine::parse(c.text);
        c.edit(named(document, "a"));
        const std::string written = engine::serialize(document);
        // asWritten gives the document that a read of the saved bytes would give, so its block
        // lines match the file and not the pre-save state.
        const SSHConfigDocument held = engine::asWritten(document);
        // Writing the held document again yields exactly the saved bytes.
        EXPECT_EQ(engine::serialize(held), written);

        // Starts from the held document, as the program would for its next save.
        SSHConfigDocument next = held;
        named(next, "z").user = "next";
        const std::string nextWritten = engine::serialize(next);
        // text::lines splits the text into lines. An equal count means no line of a's block moved,
        // appeared or vanished.
        const std::vector<std::string> before = text::lines(written);
        const std::vector<std::string> after = text::lines(nextWritten);
        ASSERT_EQ(after.size(), before.size()) << nextWritten;
        int changed = 0;
        // Each differing position adds the bool, 0 or 1.
        for (std::size_t i = 0; i < before.size(); ++i)
            changed += before[i] != after[i];
        // Exactly one changed line: z's User line replaced in place with "next".
        EXPECT_EQ(changed, 1) << nextWritten;
        // asWritten stays consistent across saves, not just after the first one.
        EXPECT_EQ(engine::serialize(engine::asWritten(next)), nextWritten);
    }
}

// The same over generated configurations: whichever block has its fields
// cleared, the document as written is the file just written.
TEST(SSHConfigWriterTest, ClearingTheFieldsOfAnyBlockLeavesTheFileAsTheProgramHoldsIt)
{
    // The generator is built from a fixed seed and a directory path, and each next() gives one
    // configuration text.
    test::SaveJudgedGenerator generator(20261220, "/nonexistent/inc.d");
    int saves = 0;
    for (int i = 0; i < 300; ++i) {
        const SSHConfigDocument read = engine::parse(generator.next().text);
        // Each managed host in each generated text is cleared in its own copy, one save per host.
        for (std::size_t e = 0; e < read.entries.size(); ++e) {
            if (!read.entries[e].isHost())
                continue;
            // Copying read keeps each clearing separate, so the next host starts from the text as
            // read.
            SSHConfigDocument document = read;
            SSHHostConfig& host = *document.entries[e].hostConfig();
            // Pointers let one loop clear all six string fields.
            for (std::string* field : {&host.hostName, &host.user, &host.identityFile, &host.proxyJump, &host.controlPath,
                                       &host.controlPersist})
                field->clear();
            // The chained assignment sets all three numeric fields to 0.
            host.serverAliveInterval = host.serverAliveCountMax = host.connectTimeout = 0;
            host.portForwards.clear();
            host.extraDirectives.clear();
            const std::string written = engine::serialize(document);
            const SSHConfigDocument held = engine::asWritten(document);
            // The first save must read back as what was written.
            ASSERT_EQ(engine::serialize(held), written) << written;
            // Taking asWritten twice changes nothing more, so the held document is itself stable.
            ASSERT_EQ(engine::serialize(engine::asWritten(held)), written) << written;
            ++saves;
        }
    }
    // More than 500 saves across 300 texts means the generator gave on average more than one
    // managed host per text.
    EXPECT_GT(saves, 500);
}

// A new host goes before the first block that would give its aliases values
// first, so what the preview shows is what ssh uses.
TEST(SSHConfigWriterTest, NewHostsGoBeforeTheBlocksThatWouldShadowThem)
{
    struct Case {
        const char* text;
        std::vector<std::string> aliases;
        // Index in entries; the preamble is not an entry.
        std::size_t position; // of the new host among the entries
    };
    // The new host goes before the first block whose patterns match any of its aliases. Every
    // Match block counts as one, and so does a pattern such as n?w matching new, but not *.lan for
    // plain b. "!b *" excludes b, so a new host b goes to the end.
    const Case cases[] = {
        {"Include x\n\nHost *\n  ServerAliveInterval 20\n", {"new"}, 0},
        {"Host a\nHost *.lan\n  User lan\nHost *\n  User all\n", {"b"}, 2},
        {"Host a\nHost *.lan\n  User lan\nHost *\n  User all\n", {"b", "b.lan"}, 1},
        {"Host a\nMatch host nothing\n  User m\n", {"b"}, 1},
        {"Host a\n# about the wildcard\nHost n?w\n  Port 1\n", {"new"}, 1},
        {"Host a\nHost !b *\n  User others\n", {"b"}, 2},
        {"Host a\nHost c\n", {"b"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SSHConfigDocument document = engine::parse(c.text);
        // Exactly one entry is added and nothing else moves in or out.
        const std::size_t before = document.entries.size();
        // makeHost gives a block with no source lines, written fresh from its fields.
        engine::insertNewHost(document, makeHost(c.aliases, "10.0.0.9"));
        ASSERT_EQ(document.entries.size(), before + 1);
        ASSERT_TRUE(document.entries[c.position].isHost());
        EXPECT_EQ(document.entries[c.position].hostConfig()->aliases, c.aliases);
    }
    // The comment above a wildcard block stays with it, after the new host.
    SSHConfigDocument document = engine::parse("Host a\n# about the wildcard\nHost *\n  User w\n");
    engine::insertNewHost(document, makeHost({"new"}, "10.0.0.9"));
    // A fresh host ends with ConnectTimeout 6, followed by one blank line, and only then the
    // comment that stays with Host *.
    EXPECT_TRUE(text::contains(engine::serialize(document), "ConnectTimeout 6\n\n# about the wildcard\nHost *\n"));
    // Blank lines at the top stay as they were, the new host right below them.
    SSHConfigDocument blankTop = engine::parse("\n\nHost *\n  User w\n");
    // Host * is the first block, so the new host becomes entry 0, below the two leading blank
    // lines.
    engine::insertNewHost(blankTop, makeHost({"new"}, "10.0.0.9"));
    const std::string written = engine::serialize(blankTop);
    // The first 11 characters are two LFs plus "Host new" and its LF (2 + 9).
    EXPECT_EQ(written.substr(0, 11), "\n\nHost new\n") << written;
    // A blank line separates the new host from the Host * block after it.
    EXPECT_TRUE(text::contains(written, "ConnectTimeout 6\n\nHost *\n  User w\n")) << written;
}

TEST(SSHConfigWriterTest, SerializeDocument)
{
    // An empty document still writes one LF, the same as parsing "" and writing it back.
    EXPECT_EQ(engine::serialize(SSHConfigDocument{}), "\n");

    SSHHostConfig host = makeHost({"box"}, "10.0.0.2");
    // One preamble line and one host built in code, with no source text.
    const SSHConfigDocument header{{std::string(engine::managedHeaderLine)}, {SSHConfigEntry::host(host)}};
    // serializeHost ends without a line end. The document writer adds a blank line after the
    // preamble and a final LF after the block.
    EXPECT_EQ(engine::serialize(header), std::string(engine::managedHeaderLine) + "\n\n" + engine::serializeHost(host) + "\n");

    // Raw blocks made of blank lines, or of nothing, write nothing. The blank line before "Match
    // all" is dropped too.
    const SSHConfigDocument blankRaw{{}, {SSHConfigEntry::rawBlock({"", " \t"}), SSHConfigEntry::rawBlock({"", "Match all"}),
                                          SSHConfigEntry::rawBlock({})}};
    EXPECT_EQ(engine::serialize(blankRaw), "Match all\n");
}

TEST(SSHConfigWriterTest, SerializeHost)
{
    struct Case {
        const char* name;
        std::function<void(SSHHostConfig&)> edit;
        std::string expected;
    };
    // The keep-alive lines a made host gets with its default 30/3/6, without a final line end.
    const std::string keepAlive = "    ServerAliveInterval 30\n    ServerAliveCountMax 3\n    ConnectTimeout 6";
    // The expected texts have no final LF, so serializeHost leaves the line end to the document
    // writer.
    const Case cases[] = {
        {"defaults", [](SSHHostConfig&) {}, "Host box\n    HostName 10.0.0.2\n" + keepAlive},
        {"floors", [](SSHHostConfig& h) { h.serverAliveInterval = 0; h.serverAliveCountMax = 0; h.connectTimeout = 0; },
         "Host box\n    HostName 10.0.0.2\n    ServerAliveInterval 5\n    ServerAliveCountMax 1"},
        {"no aliases", [](SSHHostConfig& h) { h.aliases.clear(); },
         "Host 10.0.0.2\n    HostName 10.0.0.2\n" + keepAlive},
        {"no host name", [](SSHHostConfig& h) { h.hostName.clear(); }, "Host box\n    HostName box\n" + keepAlive},
        {"every field",
         [](SSHHostConfig& h) {
             // Two aliases go on one Host line in this order.
             h.aliases = {"box", "box-lan"};
             h.user = "dev";
             h.port = 2222;
             h.identityFile = "~/.ssh/id_box";
             h.proxyJump = "bastion";
             // Sharing on is written as ControlMaster auto.
             h.controlMaster = true;
             // With sharing on, an empty path and an empty persist are written as the defaults
             // ~/.ssh/cm-%C and 10m.
             h.controlPath.clear();
             h.controlPersist.clear();
             h.leadingComments = {"# the box"};
             // The empty bind address is written as 127.0.0.1. The disabled 9090 rule is left out,
             // and the dynamic rule is written as bind:port.
             h.portForwards = {makeRule(PortForwardKind::local, "", 8080, "127.0.0.1", 80),
                               makeRule(PortForwardKind::local, "0.0.0.0", 9090, "h", 90, false),
                               makeRule(PortForwardKind::dynamic, "localhost", 1080, "0.0.0.0", 1080)};
             // An empty value still gets a blank after its key, hence "Compression " at the end.
             h.extraDirectives = {{"ForwardAgent", "yes"}, {"Compression", ""}};
         },
         "# the box\nHost box box-lan\n    HostName 10.0.0.2\n    User dev\n    Port 2222\n    IdentityFile ~/.ssh/id_box\n"
         "    ProxyJump bastion\n" + keepAlive + "\n    ControlMaster auto\n    ControlPath ~/.ssh/cm-%C\n"
         "    ControlPersist 10m\n    LocalForward 127.0.0.1:8080 127.0.0.1:80\n    DynamicForward 127.0.0.1:1080\n"
         "    ForwardAgent yes\n    Compression "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSHHostConfig host = makeHost({"box"}, "10.0.0.2");
        c.edit(host);
        // Each case starts from a new made host, so edits don't carry over.
        EXPECT_EQ(engine::serializeHost(host), c.expected);
    }
}

// A save of an edited block changes the lines of what the user changed and
// nothing else: in place, with the line's own indentation; a cleared field's
// lines go; a new one goes where the fixed order puts it, never below an
// Include; the program's defaults only where the user set the value.
TEST(SSHConfigWriterTest, EditsChangeOnlyTheirOwnLines)
{
    struct Case {
        const char* name;
        const char* block;
        std::function<void(SSHHostConfig&)> edit;
        const char* expected;
    };
    const auto rule = [](PortForwardKind kind, std::int64_t localPort, std::int64_t remotePort) {
        return makeRule(kind, "", localPort, "127.0.0.1", remotePort);
    };
    // onlyHost keeps the block's own lines, so serializeHost rewrites only the lines tied to
    // changed fields. Lines nobody touched, comments, Includes and unrecognised words stay as
    // read, in their order.
    const Case cases[] = {
        {"replaced where it stands", "Host a\n  User old # was\n  Port 2222\n",
         [](SSHHostConfig& h) { h.user = "new"; }, "Host a\n  User new\n  Port 2222"},
        {"ConnectTimeout 0 is replaced, not left above the new value", "Host a\n\tConnectTimeout 0\n  User u\n",
         [](SSHHostConfig& h) { h.connectTimeout = 10; }, "Host a\n\tConnectTimeout 10\n  User u"},
        {"a time ssh reads in minutes is replaced in seconds", "Host a\n  ServerAliveInterval 1m\n",
         [](SSHHostConfig& h) { h.serverAliveInterval = 15; }, "Host a\n  ServerAliveInterval 15"},
        {"an emptied keep-alive field's lines go, the repeat ssh ignored too, not the floor",
         "Host a\n  ServerAliveInterval 10\n  ServerAliveCountMax 2\n  ServerAliveInterval 20\n  User u\n",
         [](SSHHostConfig& h) {
             h.serverAliveInterval = 0;
             h.serverAliveCountMax = 0;
             // fieldsSetByUser marks fields as the user's own. With both flagged at 0, every line
             // for them goes, the repeat ssh ignored included, and no floor of 5 or 1 is written.
             h.fieldsSetByUser = SSHHostField::serverAliveInterval | SSHHostField::serverAliveCountMax;
         },
         "Host a\n  User u"},
        {"an emptied field the block leaves out adds nothing", "Host a\n  User u\n",
         [](SSHHostConfig& h) {
             h.serverAliveInterval = 0;
             // A flagged field the block never had gets no new line when its value is 0.
             h.fieldsSetByUser = SSHHostField::serverAliveInterval;
         },
         "Host a\n  User u"},
        {"a keep-alive line that says 0 stays when the field is emptied", "Host a\n  ServerAliveInterval 0\n",
         [](SSHHostConfig& h) { h.fieldsSetByUser = SSHHostField::serverAliveInterval; }, "Host a\n  ServerAliveInterval 0"},
        {"a cleared field's lines go, the repeat ssh ignored too", "Host a\n  User a\n  User b\n  IdentityFile k\n",
         [](SSHHostConfig& h) { h.user.clear(); }, "Host a\n  IdentityFile k"},
        {"a new field goes after the fields before it, above the comment on the next",
         "Host a\n  HostName h\n  # the key\n  IdentityFile k\n", [](SSHHostConfig& h) { h.port = 2200; },
         "Host a\n  HostName h\n  Port 2200\n  # the key\n  IdentityFile k"},
        {"a new field in a block of other lines goes first", "Host a\n  Compression yes\n",
         [](SSHHostConfig& h) { h.user = "u"; }, "Host a\n  User u\n  Compression yes"},
        {"a new field never goes below an Include", "Host a\n  Include more.conf\n  User u\n",
         [](SSHHostConfig& h) { h.port = 2201; }, "Host a\n  Port 2201\n  Include more.conf\n  User u"},
        {"no default goes into a block for a field the user did not change", "Host a\n  User u\n",
         [](SSHHostConfig& h) { h.user = "v"; }, "Host a\n  User v"},
        {"a default the user set is written, though it equals the value read",
         "Host a\n  User u\n", [](SSHHostConfig& h) { h.fieldsSetByUser = SSHHostField::serverAliveInterval; },
         "Host a\n  User u\n  ServerAliveInterval 30"},
        {"a value the user set where the block has it already stays as written", "Host a\n  user=u\n",
         [](SSHHostConfig& h) { h.fieldsSetByUser = SSHHostField::user; }, "Host a\n  user=u"},
        {"the ControlMaster word stays while the switch is not flipped",
         "Host a\n  ControlMaster ask\n  ControlPath ~/.ssh/s-%r@%h\n  ControlPersist 4h\n",
         [](SSHHostConfig& h) { h.user = "u"; },
         "Host a\n  User u\n  ControlMaster ask\n  ControlPath ~/.ssh/s-%r@%h\n  ControlPersist 4h"},
        {"sharing switched off writes no where the word stands; path and persist stay",
         "Host a\n  ControlMaster autoask\n  ControlPath p\n  ControlPersist 4h\n",
         [](SSHHostConfig& h) { h.controlMaster = false; },
         "Host a\n  ControlMaster no\n  ControlPath p\n  ControlPersist 4h"},
        {"sharing switched on where the block has no word adds auto, no defaults",
         "Host a\n  HostName h\n  LocalForward 1 h:2\n", [](SSHHostConfig& h) { h.controlMaster = true; },
         "Host a\n  HostName h\n  ControlMaster auto\n  LocalForward 1 h:2"},
        {"sharing off the user set while Host * shares is written out", "Host a\n  HostName h\n",
         [](SSHHostConfig& h) { h.fieldsSetByUser = SSHHostField::controlMaster; }, "Host a\n  HostName h\n  ControlMaster no"},
        {"a changed ControlPath is replaced, a cleared ControlPersist removed",
         "Host a\n  ControlPath ~/.ssh/s-%r@%h\n  ControlPersist 4h\n",
         [](SSHHostConfig& h) { h.controlPath = "~/.ssh/x-%C"; h.controlPersist.clear(); },
         "Host a\n  ControlPath ~/.ssh/x-%C"},
        {"an unchanged forward keeps its line as written; a new one follows the block's forwards",
         "Host a\n  LocalForward :8080 :80\n  Compression yes\n",
         [&](SSHHostConfig& h) { h.portForwards.push_back(rule(PortForwardKind::local, 9000, 90)); },
         "Host a\n  LocalForward :8080 :80\n  LocalForward 127.0.0.1:9000 127.0.0.1:90\n  Compression yes"},
        {"a changed forward is replaced in place, a switched-off or removed one goes",
         "Host a\n  LocalForward 8080 localhost:80\n  RemoteForward 9000 localhost:3000\n  DynamicForward 1080\n",
         [](SSHHostConfig& h) {
             // The target port changes, so this line is rewritten in place with its own
             // indentation and spelling.
             h.portForwards[0].remotePort = 81;
             // A disabled rule's line is removed from the block.
             h.portForwards[1].isEnabled = false;
             // The dynamic rule is dropped from the list, so its line goes too.
             h.portForwards.pop_back();
         },
         "Host a\n  LocalForward 8080 localhost:81"},
        {"a forward line with an extra word stays as written", "Host a\n  LocalForward 8088 h:88 extra\n",
         [](SSHHostConfig& h) { h.port = 2; }, "Host a\n  Port 2\n  LocalForward 8088 h:88 extra"},
        {"a changed directive takes its line's place", "Host a\n  Compression yes\n  SendEnv LANG\n",
         [](SSHHostConfig& h) { h.extraDirectives[0].value = "no"; }, "Host a\n  Compression no\n  SendEnv LANG"},
        {"a removed directive goes, a new one follows the last", "Host a\n  Compression yes\n  SendEnv LANG\n",
         [](SSHHostConfig& h) { h.extraDirectives = {{"SendEnv", "LANG"}, {"ForwardAgent", "no"}}; },
         "Host a\n  SendEnv LANG\n  ForwardAgent no"},
        {"no-break and ideographic spaces stay part of the values around them",
         "Host a\n  User a\xC2\xA0" "b\n  HostName \xE3\x80\x80h\n", [](SSHHostConfig& h) { h.port = 2; },
         "Host a\n  User a\xC2\xA0" "b\n  HostName \xE3\x80\x80h\n  Port 2"},
        {"a value with a no-break space is written as one word", "Host a\n  User u\n",
         [](SSHHostConfig& h) { h.user = "x\xC2\xA0y"; }, "Host a\n  User \"x\xC2\xA0y\""},
        {"the Host line stays as written while the aliases do", "Host=a b # two names\n  User u\n",
         [](SSHHostConfig& h) { h.user = "v"; }, "Host=a b # two names\n  User v"},
        {"a renamed block keeps connecting where it did", "Host old\n  User u\n",
         [](SSHHostConfig& h) { h.aliases = {"new"}; }, "Host new\n  HostName old\n  User u"},
        {"the Host line keeps its spelling and comment through a rename", "Host=old # the box\n",
         [](SSHHostConfig& h) { h.aliases = {"new"}; }, "Host=new # the box\n    HostName old"},
        {"aliases reordered go each where they went: no HostName", "Host a b\n  User u\n",
         [](SSHHostConfig& h) { h.aliases = {"b", "a"}; }, "Host b a\n  User u"},
        {"an alias cut goes nowhere, the other where it went", "Host a b\n  User u\n",
         [](SSHHostConfig& h) { h.aliases = {"b"}; }, "Host b\n  User u"},
        {"one of two names renamed: one HostName line can't keep both", "Host a b # the two names\n  User u\n",
         [](SSHHostConfig& h) { h.aliases = {"a", "c"}; }, "Host a c # the two names\n  User u"},
        {"an alias added beside the first goes where the host went", "Host a\n  User u\n",
         [](SSHHostConfig& h) { h.aliases = {"a", "c"}; }, "Host a c\n  HostName a\n  User u"},
        {"a block's own HostName serves every new name", "Host a\n  HostName h\n",
         [](SSHHostConfig& h) { h.aliases = {"b", "c"}; }, "Host b c\n  HostName h"},
        {"quoted names on the Host line are replaced whole", "Host \"a\" 'b'  # x\n  HostName h\n",
         [](SSHHostConfig& h) { h.aliases = {"c"}; }, "Host c  # x\n  HostName h"},
        {"a changed line below the block's Include moves above it", "Host a\n  Include more.conf\n  User mine\n",
         [](SSHHostConfig& h) { h.user = "me"; }, "Host a\n  User me\n  Include more.conf"},
        {"a value the user set as read, below the block's Include, moves above it",
         "Host a\n  Include more.conf\n  User mine\n", [](SSHHostConfig& h) { h.fieldsSetByUser = SSHHostField::user; },
         "Host a\n  User mine\n  Include more.conf"},
        {"a jump host goes above the block's ProxyCommand", "Host a\n  ProxyCommand nc %h %p\n  User u\n",
         [](SSHHostConfig& h) { h.proxyJump = "j"; }, "Host a\n  ProxyJump j\n  ProxyCommand nc %h %p\n  User u"},
        {"a jump host goes above the block's Include too", "Host a\n  User u\n  Include more.conf\n  ProxyCommand nc %h %p\n",
         [](SSHHostConfig& h) { h.proxyJump = "j"; },
         "Host a\n  User u\n  ProxyJump j\n  Include more.conf\n  ProxyCommand nc %h %p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host carries its block lines, so the writer edits the existing text rather than
        // writing from scratch.
        SSHHostConfig host = onlyHost(c.block);
        c.edit(host);
        EXPECT_EQ(engine::serializeHost(host), c.expected);
        // What was written reads back as the edited record.
        const SSHHostConfig reread = onlyHost(engine::serializeHost(host) + "\n");
        EXPECT_EQ(reread.user, host.user);
        EXPECT_EQ(reread.port, host.port);
        EXPECT_EQ(reread.connectTimeout, host.connectTimeout);
        EXPECT_EQ(reread.controlMaster, host.controlMaster);
        // An empty path reads back as the default path, so the comparison uses that.
        EXPECT_EQ(reread.controlPath, host.controlPath.empty() ? "~/.ssh/cm-%C" : host.controlPath);
        // Directives survive the round trip, order and spelling included.
        EXPECT_EQ(reread.extraDirectives, host.extraDirectives);
    }

    // A jump line kept as written (quoted) is one ssh takes first: the jump
    // host the user sets goes above it, and the line read stays, ignored.
    SSHHostConfig quoted = onlyHost("Host a\n  User u\n  ProxyJump \"j2\" # via\n");
    // The field differs from the quoted line read, so the new unquoted line goes above it and wins
    // as ssh's first value.
    quoted.proxyJump = "j";
    EXPECT_EQ(engine::serializeHost(quoted), "Host a\n  User u\n  ProxyJump j\n  ProxyJump \"j2\" # via");
    // On reread the new line comes first, so proxyJump is "j" and not "j2".
    EXPECT_EQ(onlyHost(engine::serializeHost(quoted) + "\n").proxyJump, "j");
}

// ---------------------------------------------------------------------------
// Faults the writer must not have

TEST(SSHConfigWriterTest, IPv6ForwardTargetsKeepTheirBrackets)
{
    // Bracketed IPv6 addresses on both sides.
    const SSHHostConfig host = onlyHost("Host v6\n  LocalForward [::1]:8080 [::1]:80\n  RemoteForward 9000 [fd7a::2]:22\n");
    ASSERT_EQ(host.portForwards.size(), 2u);
    // The stored host drops the brackets, so they must be added back whenever the address is
    // written.
    EXPECT_EQ(host.portForwards[0].remoteHost, "::1");
    // configLine gives the config form with four-space indentation, with brackets around bind and
    // target.
    EXPECT_EQ(host.portForwards[0].configLine(), "    LocalForward [::1]:8080 [::1]:80");
    // The -L value is bind:port:[host]:port, with the IPv6 target bracketed.
    EXPECT_EQ(host.portForwards[0].sshFlagPair(), (std::array<std::string, 2>{"-L", "[::1]:8080:[::1]:80"}));
    EXPECT_EQ(host.portForwards[1].configLine(), "    RemoteForward 9000 [fd7a::2]:22");
    EXPECT_EQ(host.portForwards[1].sshFlagPair(), (std::array<std::string, 2>{"-R", "127.0.0.1:9000:[fd7a::2]:22"}));
}

TEST(SSHConfigWriterTest, ValuesWithWhitespaceAreQuoted)
{
    struct Case {
        std::function<void(SSHHostConfig&)> edit;
        const char* line;
    };
    // A value with a blank, a tab or an ideographic space is wrapped in double quotes. One without
    // stays bare.
    const Case cases[] = {
        {[](SSHHostConfig& h) { h.identityFile = "~/My Keys/id_ed25519"; }, "    IdentityFile \"~/My Keys/id_ed25519\""},
        {[](SSHHostConfig& h) { h.user = "John Smith"; }, "    User \"John Smith\""},
        {[](SSHHostConfig& h) { h.hostName = "a\tb"; }, "    HostName \"a\tb\""},
        {[](SSHHostConfig& h) { h.controlMaster = true; h.controlPath = "~/.ssh/s p/%C"; }, "    ControlPath \"~/.ssh/s p/%C\""},
        {[](SSHHostConfig& h) { h.user = "ＡＢ\xE3\x80\x80" "C"; }, "    User \"ＡＢ\xE3\x80\x80" "C\""}, // ideographic space
        // Values without whitespace stay as they are.
        {[](SSHHostConfig& h) { h.identityFile = "~/.ssh/id_ed25519"; }, "    IdentityFile ~/.ssh/id_ed25519"},
    };
    for (const Case& c : cases) {
        SSHHostConfig host = makeHost({"box"}, "10.0.0.2");
        c.edit(host);
        const std::string block = engine::serializeHost(host);
        // Searching with a line end requires the line to be followed by another, not just be a
        // prefix.
        EXPECT_NE(block.find(std::string(c.line) + "\n"), std::string::npos) << block;
        // And the reader gives the value back unchanged.
        const SSHHostConfig reread = onlyHost(block + "\n");
        EXPECT_EQ(reread.identityFile, host.identityFile);
        EXPECT_EQ(reread.user, host.user);
        EXPECT_EQ(reread.hostName, host.hostName);
        EXPECT_EQ(reread.proxyJump, host.proxyJump);
        EXPECT_EQ(reread.controlPath, host.controlPath);
    }
}

TEST(SSHConfigWriterTest, UnwritableDocuments)
{
    struct Case {
        const char* name;
        std::function<void(SSHHostConfig&)> edit;
    };
    // Refused: a line break, CR or NUL in anything written, an empty key or one with a blank, a
    // host with neither alias nor name, and a port outside 1..65535.
    const Case cases[] = {
        {"LF in host name", [](SSHHostConfig& h) { h.hostName = "evil\n    ProxyCommand sh -c id"; }},
        {"CR in user", [](SSHHostConfig& h) { h.user = "u\r"; }},
        {"NUL in identity file", [](SSHHostConfig& h) { h.identityFile = std::string("a\0b", 3); }},
        {"LF in alias", [](SSHHostConfig& h) { h.aliases = {"box\nHost *"}; }},
        {"LF in proxy jump", [](SSHHostConfig& h) { h.proxyJump = "j\nx"; }},
        {"LF in control path", [](SSHHostConfig& h) { h.controlPath = "p\n"; }},
        {"LF in control persist", [](SSHHostConfig& h) { h.controlPersist = "\n"; }},
        {"LF in leading comment", [](SSHHostConfig& h) { h.leadingComments = {"# a\nProxyCommand x"}; }},
        {"LF in directive value", [](SSHHostConfig& h) { h.extraDirectives = {{"SendEnv", "A\nProxyCommand x"}}; }},
        {"CR in directive key", [](SSHHostConfig& h) { h.extraDirectives = {{"Send\rEnv", "A"}}; }},
        {"empty directive key", [](SSHHostConfig& h) { h.extraDirectives = {{"", "ProxyCommand x"}}; }},
        {"directive key with a blank", [](SSHHostConfig& h) { h.extraDirectives = {{"ProxyCommand x", "y"}}; }},
        {"LF in forward target", [](SSHHostConfig& h) {
             // A line end in a forward target would split the LocalForward line.
             h.portForwards = {makeRule(PortForwardKind::local, "", 1, "h\nProxyCommand x", 2)};
         }},
        {"NUL in a disabled forward's label", [](SSHHostConfig& h) {
             // The rule is disabled, so it is never written, yet a NUL in its label is still
             // refused.
             PortForwardRule rule = makeRule(PortForwardKind::local, "", 1, "h", 2, false);
             rule.label = std::string("a\0", 2);
             h.portForwards = {rule};
         }},
        {"blank in forward target", [](SSHHostConfig& h) {
             // A blank in an enabled rule's target would split the written value into two words.
             h.portForwards = {makeRule(PortForwardKind::local, "", 1, "my host", 2)};
         }},
        {"no alias and no host name", [](SSHHostConfig& h) { h.aliases.clear(); h.hostName.clear(); }},
        {"only empty aliases", [](SSHHostConfig& h) { h.aliases = {"", " "}; }},
        {"port 0", [](SSHHostConfig& h) { h.port = 0; }},
        {"port 65536", [](SSHHostConfig& h) { h.port = 65536; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSHHostConfig host = makeHost({"box"}, "10.0.0.2");
        c.edit(host);
        // One host and no preamble, so any reason can only come from the edit.
        const SSHConfigDocument document{{}, {SSHConfigEntry::host(host)}};
        const auto reason = engine::unwritableReason(document);
        ASSERT_TRUE(reason.has_value());
        // The reason is meant for one line of output, so it must not hold a line end itself.
        EXPECT_EQ(reason->find('\n'), std::string::npos) << *reason; // the message itself stays one line
    }

    // An empty host name is allowed while an alias exists.
    SSHHostConfig fine = makeHost({"box"}, "");
    // A blank in a disabled rule's target is fine, since that rule's line is not written.
    fine.portForwards = {makeRule(PortForwardKind::local, "", 1, "my host", 2, false)}; // not written, so no harm
    // 65535 is the top of the accepted port range.
    fine.port = 65535;
    // A CR inside a preamble line is accepted; the rewrite table keeps a lone CR inside a line
    // too.
    EXPECT_FALSE(engine::unwritableReason(SSHConfigDocument{{"a\rb"}, {SSHConfigEntry::host(fine)}}).has_value());
}

TEST(SSHConfigWriterTest, LeadingCommentsAreNeverWrittenAsDirectives)
{
    SSHHostConfig host = makeHost({"box"}, "h");
    // Text that is not a comment gets "# " in front. Empty and all-blank entries are dropped, and
    // an indented comment loses its indentation.
    host.leadingComments = {"ProxyCommand nc evil 22", "", "   ", "  # indented", "#plain"};
    // The comments come out before the Host line, each on its own line.
    const std::string block = engine::serializeHost(host);
    // Written at the start of the line, where a read gives it to this block and not the one above.
    EXPECT_EQ(block.substr(0, block.find("Host box")), "# ProxyCommand nc evil 22\n# indented\n#plain\n");
}

TEST(SSHConfigWriterTest, HostAndMatchDirectivesAreRefused)
{
    // ssh starts a new block at either, in any spelling, so no block can hold one.
    for (const char* key : {"Host", "match"}) {
        SSHHostConfig host = makeHost({"box"}, "h");
        // A key of Host or match as a directive would start a new block on reading.
        host.extraDirectives = {{key, "other"}};
        EXPECT_TRUE(engine::unwritableReason(SSHConfigDocument{{}, {SSHConfigEntry::host(host)}}).has_value()) << key;
    }
    SSHHostConfig host = makeHost({"box"}, "h");
    // A value that begins with "=" cannot follow a blank, since the reader would take that "=" as
    // the separator.
    host.extraDirectives = {{"X", "=y"}};
    const std::string block = engine::serializeHost(host);
    // Written as X==y. SplitDirective eats one "=" as the separator, leaving "=y".
    EXPECT_NE(block.find("\n    X==y"), std::string::npos) << block;
    // The directive reads back with key and value as set.
    EXPECT_EQ(engine::parse(block + "\n").hosts()[0].extraDirectives, host.extraDirectives);
}

TEST(SSHConfigWriterTest, ValuesAreWrittenAsTheWordsSshReads)
{
    // Each value tests one case of quoting: a blank, a leading "#" or "=", single and double
    // quotes, backslashes, a tab.
    const std::string values[] = {"plain", "with blank", "#hash", "=equals", "it's", "say \"hi\"", "back\\slash",
                                  "a\\ b", "tab\there", "~/.ssh/my key"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        SSHHostConfig host = makeHost({"box"}, "h");
        host.user = value;
        host.identityFile = value;
        // Both fields get the same value, so each quoting case is checked in two places.
        const SSHHostConfig reread = onlyHost(engine::serializeHost(host) + "\n");
        EXPECT_EQ(reread.user, value);
        EXPECT_EQ(reread.identityFile, value);
        // No part of a value may spill into a stray directive.
        EXPECT_TRUE(reread.extraDirectives.empty());
    }
}

TEST(SSHConfigWriterTest, HostNameAndPortLinesFollowTheFile)
{
    // An explicit HostName equal to the first alias and an explicit Port 22
    // stay (a later wildcard block would otherwise give its own); hosts made
    // in code get their HostName written.
    EXPECT_EQ(engine::serialize(engine::parse("Host a b\n  HostName a\n  Port 22\n")), "Host a b\n  HostName a\n  Port 22\n");
    // A host made in code writes its HostName even when it equals the alias.
    EXPECT_NE(engine::serializeHost(makeHost({"made"}, "made")).find("    HostName made"), std::string::npos);
    // An edited host name is written whatever the block had.
    SSHHostConfig host = engine::parse("Host a b\n").hosts()[0];
    host.hostName = "10.0.0.9";
    // The new HostName gets the four-space indent of freshly written lines, since the block has no
    // line of its own to copy.
    EXPECT_EQ(engine::serializeHost(host), "Host a b\n    HostName 10.0.0.9");
}
