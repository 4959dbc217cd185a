// Which of a host's rules get a line of their own, in either form of its block.

#include "TidewatchCore/Config/SSHConfigBlockWriter.h"

#include <algorithm>

namespace tw {
namespace SSHConfigEngine {
namespace writing {

using namespace syntax;

namespace {

// The words of a line after its keyword, each run of blanks and tabs one blank.
std::string wordsAfterKeyword(std::string_view trimmed, std::string_view keyword)
{
    std::string words;
    bool blank = false;
    for (const char c : afterKeyword(trimmed, keyword)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !words.empty())
            words.push_back(' ');
        blank = false;
        words.push_back(c);
    }
    return words;
}

// Whether two directive lines say the same: one keyword in any case, the same
// words parted by any blanks.
bool saySame(std::string_view a, std::string_view b)
{
    const std::string_view first = trimForReading(a);
    const std::string_view second = trimForReading(b);
    const std::string_view firstKeyword = keywordOf(first);
    const std::string_view secondKeyword = keywordOf(second);
    if (firstKeyword.size() != secondKeyword.size()
        || !std::equal(firstKeyword.begin(), firstKeyword.end(), secondKeyword.begin(),
                       [](char x, char y) { return lowerASCII(x) == lowerASCII(y); }))
        return false;
    return wordsAfterKeyword(first, firstKeyword) == wordsAfterKeyword(second, secondKeyword);
}

} // namespace

// Which enabled rules of a block that was read get a line added: those that
// no line names. A rule whose line the block already says (or a rule before
// it gets) is not written again: a line that read back as something else
// than its rule (a directive, another rule) would otherwise be added once
// more at every save.
std::vector<bool> forwardsAdded(const SSHHostConfig& host)
{
    const std::string_view blockText = host.blockText;
    std::vector<bool> hasLine(host.portForwards.size(), false);
    for (const SSHBlockLine& line : host.blockLines)
        if (line.kind == SSHBlockLine::Kind::forward)
            for (std::size_t r = 0; r < host.portForwards.size(); ++r)
                if (host.portForwards[r].id == line.forwardID)
                    hasLine[r] = true;
    std::vector<bool> added(host.portForwards.size(), false);
    for (std::size_t r = 0; r < host.portForwards.size(); ++r) {
        if (hasLine[r] || !host.portForwards[r].isEnabled)
            continue;
        const std::string line = host.portForwards[r].configLine();
        const bool said = std::any_of(host.blockLines.begin(), host.blockLines.end(), [&](const SSHBlockLine& held) {
            return (held.kind == SSHBlockLine::Kind::forward || held.kind == SSHBlockLine::Kind::directive)
                && saySame(blockText.substr(held.begin, held.size), line);
        });
        bool addedBefore = false;
        for (std::size_t earlier = 0; earlier < r && !addedBefore; ++earlier)
            addedBefore = added[earlier] && saySame(host.portForwards[earlier].configLine(), line);
        added[r] = !said && !addedBefore;
    }
    return added;
}

// The enabled rules of a host written in the fixed form, each line once.
std::vector<bool> forwardsWrittenFixed(const SSHHostConfig& host)
{
    std::vector<bool> written(host.portForwards.size(), false);
    for (std::size_t r = 0; r < host.portForwards.size(); ++r) {
        if (!host.portForwards[r].isEnabled)
            continue;
        const std::string line = host.portForwards[r].configLine();
        bool before = false;
        for (std::size_t earlier = 0; earlier < r && !before; ++earlier)
            before = written[earlier] && saySame(host.portForwards[earlier].configLine(), line);
        written[r] = !before;
    }
    return written;
}

} // namespace writing
} // namespace SSHConfigEngine
} // namespace tw
