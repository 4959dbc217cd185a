#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::text {

// Valid UTF-8 from any bytes: every invalid sequence becomes U+FFFD.
std::string sanitizeUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

// Cut points that never split a UTF-8 sequence (a continuation byte never
// starts a piece). headLength: the longest prefix of at most maxBytes;
// tailStart: where the shortest suffix that keeps at most maxBytes begins.
std::size_t utf8HeadLength(std::string_view bytes, std::size_t maxBytes);
std::size_t utf8TailStart(std::string_view bytes, std::size_t maxBytes);

// The longest prefix of valid UTF-8 text that holds at most maxCharacters
// characters (Unicode scalar values).
std::string_view utf8CharacterPrefix(std::string_view text, std::size_t maxCharacters);

// How much of an outside text (a tool's error line, a decoder's message) a
// report, an event or a toast carries.
inline constexpr std::size_t messageByteLimit = 2048;
// The text itself when it fits in maxBytes; else its head, cut on a UTF-8
// boundary, and "…", together at most maxBytes.
std::string boundedMessage(std::string_view text, std::size_t maxBytes = messageByteLimit);

// ASCII whitespace: blank, tab, LF, CR, VT, FF.
bool isSpace(char c);
std::string_view trim(std::string_view text);
std::string toLowerASCII(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Splits on LF; a CR before the LF stays with its line.
std::vector<std::string> lines(std::string_view text);
// Calls onLine(line, cut) for each line of text in order, as a view into it:
// lines end at LF, and a CR before the LF stays with its line. A line longer
// than maxLineBytes comes as its first maxLineBytes bytes, cut on a UTF-8
// boundary, with cut true. What follows the last LF is a line when it is not
// empty. onLine returns false to stop. Nothing is copied, so a flood of lines
// costs one pass over the text.
template <typename OnLine>
void forEachLine(std::string_view text, std::size_t maxLineBytes, OnLine&& onLine)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        const bool cut = line.size() > maxLineBytes;
        if (cut)
            line = line.substr(0, utf8HeadLength(line, maxLineBytes));
        if (!onLine(line, cut))
            return;
        start = end + 1;
    }
}

// Characters of an outside text that act on the text around them rather than
// show as themselves: every C0 control but tab (line feed included: shownText
// keeps or joins lines itself), DEL, every C1 control, and the
// bidirectional embeddings, overrides, isolates and marks (U+202A-U+202E,
// U+2066-U+2069, U+200E, U+200F, U+061C), which reorder how a name reads.
bool isUnshownCharacter(char32_t c);

// What such a character shows as: one replacement character each, the mark
// an invalid UTF-8 sequence shows as too.
inline constexpr std::string_view unshownMark = "\xEF\xBF\xBD"; // U+FFFD

// What a shown text does with its line ends (LF, or CR LF): one that shows
// lines (the console, a tooltip, a notification body, a label that wraps)
// keeps each as a line feed; one shown on one line makes each one blank. A
// CR that ends no line is marked like any other control.
enum class LineBreaks { joined, kept };

// Outside text made fit to show: valid UTF-8 (every invalid sequence one
// U+FFFD), line ends as lineBreaks says, and every other unshown character
// unshownMark. Text without any comes back as it was.
std::string shownText(std::string_view text, LineBreaks lineBreaks = LineBreaks::joined);

// True when text holds a CR, LF, NUL or other C0 control character (tab excepted when allowTab).
bool hasControlCharacters(std::string_view text, bool allowTab = true);

// True for a non-empty text of letters, digits and @ % + = : , . / _ - only:
// a word every POSIX shell reads back unchanged.
bool isPlainShellWord(std::string_view text);
// Always single-quoted, every "'" written as '\''.
std::string shellQuoted(std::string_view text);
// The text itself when it is a plain word, else shellQuoted.
std::string shellWord(std::string_view text);

// printf-style formatting into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace tw::text
