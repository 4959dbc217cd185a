// The document a save leaves behind: the blocks written as they were read
// are taken over as they are, and the result must be what reading the whole
// text again gives, over generated files with edits of every kind.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "support/SeededPicks.h"
#include "support/SshJudgedConfigs.h"

#include <gtest/gtest.h>

#include <set>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

// Ids a read makes up afresh (those the document did not hold) differ from
// one read to the next; they are compared as blank.
SSHConfigDocument withFreshIDsBlank(SSHConfigDocument document, const std::set<Uuid>& known)
{
    // Ids missing from the original document were made up by this read, so they are reset to
    // Uuid{}; the two documents then compare equal on them.
    auto blank = [&](Uuid& id) {
        if (!known.count(id))
            id = Uuid{};
    };
    // Raw entries carry no ids and are left as they are.
    for (SSHConfigEntry& entry : document.entries) {
        if (SSHHostConfig* host = entry.hostConfig()) {
            blank(host->id);
            for (PortForwardRule& rule : host->portForwards)
                blank(rule.id);
            // A block line's forwardID is kept only when it equals a host or forward id collected
            // by idsOf.
            for (SSHBlockLine& line : host->blockLines.edit())
                blank(line.forwardID);
        }
    }
    return document;
}

// Where two documents first differ, for a failure to name.
std::string firstDifference(const SSHConfigDocument& a, const SSHConfigDocument& b)
{
    // Checks run in this order: preamble, entry count, then each entry field by field. An empty
    // string means none of the compared parts differ.
    if (a.preambleLines != b.preambleLines)
        return "preamble";
    if (a.entries.size() != b.entries.size())
        return "entry count " + std::to_string(a.entries.size()) + " vs " + std::to_string(b.entries.size());
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const std::string at = "entry " + std::to_string(i) + ": ";
        if (a.entries[i].blankLinesBefore != b.entries[i].blankLinesBefore)
            return at + "blank lines before";
        const SSHHostConfig* x = a.entries[i].hostConfig();
        const SSHHostConfig* y = b.entries[i].hostConfig();
        // If either entry is not a host, the two are compared whole, which also catches a host set
        // against a raw block.
        if (!x || !y) {
            if (!(a.entries[i] == b.entries[i]))
                return at + "raw block or kind";
            continue;
        }
// #field turns the field into text, so the message names the first field that differs.
#define TW_COMPARE(field)                                                                                              \
    if (!(x->field == y->field))                                                                                       \
        return at + #field;
        TW_COMPARE(id) TW_COMPARE(aliases) TW_COMPARE(hostName) TW_COMPARE(user) TW_COMPARE(port)
        TW_COMPARE(identityFile) TW_COMPARE(serverAliveInterval) TW_COMPARE(serverAliveCountMax)
        TW_COMPARE(connectTimeout) TW_COMPARE(controlMaster) TW_COMPARE(controlPath) TW_COMPARE(controlPersist)
        TW_COMPARE(proxyJump) TW_COMPARE(portForwards) TW_COMPARE(leadingComments) TW_COMPARE(extraDirectives)
        TW_COMPARE(isWindowsHint) TW_COMPARE(blockText) TW_COMPARE(hostLineSize) TW_COMPARE(blockLines)
        TW_COMPARE(fieldsAsRead) TW_COMPARE(fieldsInBlock) TW_COMPARE(fieldsSetByUser)
#undef TW_COMPARE
    }
    return {};
}

// Collects host ids and port-forward ids; ids on block lines are not gathered here.
std::set<Uuid> idsOf(const SSHConfigDocument& document)
{
    std::set<Uuid> ids;
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig()) {
            ids.insert(host->id);
            for (const PortForwardRule& rule : host->portForwards)
                ids.insert(rule.id);
        }
    return ids;
}

class Edits : test::SeededPicks {
public:
    explicit Edits(unsigned seed)
        : SeededPicks(seed)
    {
    }

    // Blank, blank-looking and comment lines among a file's lines.
    std::string roughen(const std::string& text)
    {
        std::string rough;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            rough += text.substr(start, end - start + 1);
            // Each line is copied with its newline, and now and then a blank, whitespace-only or
            // comment line follows it. When no newline is left, find gives npos and substr takes
            // the rest of the text.
            if (chance(6))
                rough += pick({"\n", "  \n", "\t\n", "    # a note\n", "# r\xe9seau\n"});
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return rough;
    }

    void apply(SSHConfigDocument& document)
    {
        const int count = pick(4);
        // The loop also stops once an erase has emptied the document, since pick needs entries
        // left to index.
        for (int i = 0; i < count && !document.entries.empty(); ++i) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(document.entries.size())));
            SSHHostConfig* host = document.entries[at].hostConfig();
            const std::string n = std::to_string(pick(100));
            // Raw entries only reach 11 + pick(2), so they can only add a host or be erased; host
            // is dereferenced only in cases 0 to 10, where it is not null.
            switch (host ? pick(13) : 11 + pick(2)) {
            case 0: host->user = "u" + n; break;
            case 1: host->port = 2000 + pick(100); break;
            case 2: host->hostName.clear(); break;
            case 3: host->aliases = {"renamed" + n}; break;
            case 4: std::reverse(host->aliases.begin(), host->aliases.end()); break;
            case 5: host->extraDirectives.push_back({"SetEnv", "NOTE=" + n}); break;
            case 6:
                host->portForwards.push_back(PortForwardRule{Uuid::generate(), PortForwardKind::local, "127.0.0.1",
                                                             8000 + pick(100), "localhost", 80, "web", true});
                break;
            case 7:
                if (!host->portForwards.empty())
                    host->portForwards.front().isEnabled = false;
                break;
            case 8: host->leadingComments = {"# about " + n}; break;
            // Marks these fields as set by the user, without changing their values.
            case 9: host->fieldsSetByUser |= SSHHostField::user | SSHHostField::serverAliveInterval; break;
            case 10: host->serverAliveInterval = 0; break;
            case 11: {
                SSHHostConfig added{Uuid::generate(), {"added" + n}, "10.0.0." + n};
                added.port = 22;
                added.serverAliveInterval = 30;
                added.serverAliveCountMax = 3;
                engine::insertNewHost(document, std::move(added));
                break;
            }
            default: document.entries.erase(document.entries.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
    }
};

} // namespace

TEST(SSHConfigAsWrittenTest, TakesOverWhatWasWrittenAsReadAndGivesWhatReadingItAllGives)
{
    // Fixed seeds make every run see the same 3000 documents and edits.
    test::SshJudgedGenerator generator(20261218);
    Edits edits(7);
    std::size_t takenOver = 0;
    std::size_t readAgain = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = edits.roughen(generator.next());
        SSHConfigDocument document = engine::parse(text);
        edits.apply(document);
        std::vector<std::size_t> partStarts;
        // serialize also fills partStarts, the offsets that parseReusing and asWritten take with
        // the written text.
        const std::string written = engine::serialize(document, partStarts);
        SCOPED_TRACE("read:\n" + text + "\nwritten:\n" + written);

        // The reference result: every block of the written text read again.
        const SSHConfigDocument expected = engine::detail::asWrittenReadingEveryBlock(document, written);
        SSHConfigDocument copy = document;
        std::vector<std::size_t> from;
        // For each entry read, from gives the index of the previous entry taken over, or SIZE_MAX
        // when it was read afresh.
        engine::detail::parseReusing(written, copy.entries, partStarts, from);
        for (const std::size_t index : from)
            ++(index == SIZE_MAX ? readAgain : takenOver);
        const std::set<Uuid> known = idsOf(document);
        // Fresh ids are blanked on both sides, since each read makes up different ones.
        EXPECT_EQ(firstDifference(withFreshIDsBlank(engine::asWritten(document, written, partStarts), known),
                                  withFreshIDsBlank(expected, known)),
                  "");
        // Stops at the first failing round, so the trace shows one read and written pair.
        if (HasFailure())
            break;
    }
    // Both ways were taken often.
    EXPECT_GT(takenOver, 1000u);
    // Both counts must be large, so that taking over and reading again were each tested often.
    EXPECT_GT(readAgain, 200u);
}

TEST(SSHConfigAsWrittenTest, OnlyWhatReadsAsItWasIsTakenOver)
{
    // Lines held as a raw block that read as a host now, and a host written
    // anew, are read again; a host written as it was read is taken over.
    SSHConfigDocument document;
    // A raw block whose lines read as a host once written.
    document.entries.push_back(SSHConfigEntry::rawBlock({"Host box", "    User raw"}));
    const SSHConfigDocument read = engine::parse("Host a\n    User x\n\n# about b\nHost b\n    User y\n");
    ASSERT_EQ(read.entries.size(), 2u);
    document.entries.insert(document.entries.end(), read.entries.begin(), read.entries.end());
    // The change makes host a differ from how it was read, so its block is written anew.
    document.entries[1].hostConfig()->user = "changed";
    std::vector<std::size_t> partStarts;
    const std::string text = engine::serialize(document, partStarts);
    std::vector<SSHConfigEntry> previous = document.entries;
    std::vector<std::size_t> from;
    const SSHConfigDocument again = engine::detail::parseReusing(text, previous, partStarts, from);
    // The raw block and the changed host are read again, and only host b is taken over, from
    // previous entry 2.
    EXPECT_EQ(from, (std::vector<std::size_t>{SIZE_MAX, SIZE_MAX, 2}));
    ASSERT_EQ(again.hosts().size(), 3u);
    // The raw lines now read as a host, with User taken from them.
    EXPECT_EQ(again.hosts()[0].user, "raw");
    EXPECT_EQ(again.hosts()[1].user, "changed");
    // The host that was taken over keeps the id it had before.
    EXPECT_EQ(again.hosts()[2].id, document.entries[2].hostConfig()->id);
}
