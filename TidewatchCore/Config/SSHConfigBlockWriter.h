#pragma once

// What the engine's writers of a Host block share: the line writer, the
// quoting of values, the order the fixed form gives the fields (which also
// places a line added to a block that was read), and which of a host's rules
// get a line of their own. For the engine's files only.

#include "TidewatchCore/Config/SSHConfigSyntax.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tw {
namespace SSHConfigEngine {
namespace writing {

// value in double quotes, quotes and backslashes escaped.
inline void appendQuotedConfigWord(std::string& text, std::string_view value)
{
    text.push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\')
            text.push_back('\\');
        text.push_back(c);
    }
    text.push_back('"');
}

// A value is written as the single word ssh reads back as exactly that text:
// in double quotes, with quotes and backslashes escaped, when it holds a blank
// or a quote or backslash, or begins with "#" (a comment) or "=" (read as the
// keyword's separator).
inline void appendConfigValue(std::string& text, std::string_view value)
{
    const bool needsQuotes = value.empty() || syntax::containsWhitespace(value) || value.front() == '#'
        || value.front() == '=' || value.find_first_of("\"'\\") != std::string_view::npos;
    if (needsQuotes)
        appendQuotedConfigWord(text, value);
    else
        text.append(value);
}

// A host's lines, joined by LF, appended to the text.
class BlockWriter {
public:
    explicit BlockWriter(std::string& text)
        : m_text(text)
    {
    }

    // A line as given.
    void raw(std::string_view line)
    {
        if (!m_first)
            m_text.push_back('\n');
        m_first = false;
        m_text.append(line);
    }
    // One of the program's own lines: a head that begins with the four
    // blanks of the fixed form takes the current indentation instead.
    void line(std::string_view head, std::string_view tail = {})
    {
        constexpr std::string_view fixedIndent = "    ";
        if (head.substr(0, fixedIndent.size()) == fixedIndent) {
            raw(m_indent);
            m_text.append(head.substr(fixedIndent.size()));
        } else {
            raw(head);
        }
        m_text.append(tail);
    }
    // The indentation of the lines written next (a view that must outlive them).
    void setIndent(std::string_view indent) { m_indent = indent; }
    void valueLine(std::string_view head, std::string_view value)
    {
        line(head);
        appendConfigValue(m_text, value);
    }
    void directiveLine(const SSHDirective& directive)
    {
        // A value beginning with "=" would lose it as the keyword's separator;
        // the "key=value" form keeps it.
        const bool joinWithEquals = !directive.value.empty() && directive.value.front() == '=';
        line("    ", directive.key);
        m_text.push_back(joinWithEquals ? '=' : ' ');
        m_text.append(directive.value);
    }
    void leadingComments(const SSHHostConfig& host)
    {
        for (const std::string& comment : host.leadingComments) {
            const std::string_view trimmed = syntax::trimLine(comment);
            if (trimmed.empty())
                continue; // a blank line would part the comment from its block
            // At the start of its line, where a read takes it for this block's.
            if (syntax::isCommentTrimmed(trimmed))
                raw(comment.front() == '#' ? std::string_view(comment) : trimmed);
            else
                line("# ", comment);
        }
    }
    void hostLine(const SSHHostConfig& host)
    {
        if (host.aliases.empty()) {
            line("Host ", host.effectiveTargetHost());
            return;
        }
        line("Host ", host.aliases.front());
        for (std::size_t i = 1; i < host.aliases.size(); ++i) {
            m_text.push_back(' ');
            m_text.append(host.aliases[i]);
        }
    }

private:
    std::string& m_text;
    bool m_first = true;
    std::string_view m_indent = "    ";
};

using Field = syntax::BlockReading::Field;

// The fields in the order the fixed form writes them; a line added to a
// block that was read goes where this order puts it among the block's lines.
constexpr std::array<unsigned, 11> fieldOrder = {
    Field::hostName,   Field::user,          Field::port,           Field::identityFile,
    Field::proxyJump,  Field::serverAliveInterval, Field::serverAliveCountMax, Field::connectTimeout,
    Field::controlMaster, Field::controlPath, Field::controlPersist,
};
constexpr unsigned forwardRank = fieldOrder.size();
constexpr unsigned directiveRank = forwardRank + 1;

inline unsigned rankOf(unsigned field)
{
    for (unsigned i = 0; i < fieldOrder.size(); ++i)
        if (fieldOrder[i] == field)
            return i;
    return directiveRank;
}

// Which enabled rules of a block that was read get a line added: those that
// no line names, and that no line (nor a rule before them) says already.
std::vector<bool> forwardsAdded(const SSHHostConfig& host);
// The enabled rules of a host written in the fixed form, each line once.
std::vector<bool> forwardsWrittenFixed(const SSHHostConfig& host);

// A block that was read, written from its lines (SSHConfigReadBlockWriting.cpp).
void appendReadHost(std::string& text, const SSHHostConfig& host);

} // namespace writing
} // namespace SSHConfigEngine
} // namespace tw
