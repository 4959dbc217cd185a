/*
 * Reads and repairs the settings file. decodeSettingsFieldByField reads a JSON record field by
 * field over a fallback. setAsideUnknownSettings deals with a file grown past a size limit: it
 * streams the file through KnownLineScanner to keep the last line of each known top-level key,
 * writes those under [General] to a temporary file, links or renames the original to a timestamped
 * name beside it, and renames the short file into place. The SettingsFileTrim it returns carries
 * the size, the count of foreign keys, the aside path or a failure, and notice() words them.
 */
#include "Store/SettingsRecord.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

namespace tw {

TidewatchSettings decodeSettingsFieldByField(const std::string& text, const TidewatchSettings& fallback)
{
    Json record;
    // Text that does not parse, or parses to anything but an object, gives back fallback whole.
    try {
        record = parseJson(text);
    } catch (const std::exception&) {
        return fallback;
    }
    if (!record.is_object())
        return fallback;

    // Starting from fallback, a field whose reader throws (missing or of the wrong type) keeps its
    // fallback value while the rest are still read.
    TidewatchSettings settings = fallback;
    const auto field = [&](auto read) {
        try {
            read();
        } catch (const std::exception&) {
            // This field keeps its fallback; the others are read all the same.
        }
    };
    field([&] { settings.probeIntervalSeconds = json::requireDouble(record, "probeIntervalSeconds"); });
    field([&] { settings.authVerifyIntervalSeconds = json::requireDouble(record, "authVerifyIntervalSeconds"); });
    field([&] { settings.showMenuBarItem = json::requireBool(record, "showMenuBarItem"); });
    field([&] { settings.showFloatingHUD = json::requireBool(record, "showFloatingHUD"); });
    field([&] { settings.notifyOnDrop = json::requireBool(record, "notifyOnDrop"); });
    field([&] { settings.hideDockWhenClosed = json::requireBool(record, "hideDockWhenClosed"); });
    field([&] { settings.preferredEditor = json::requireEnum<PreferredEditor>(record, "preferredEditor"); });
    return settings;
}

} // namespace tw

namespace tw {

namespace {

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string fileName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string utcStamp()
{
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

// One pass over the file: the last line of each known key in the top-level
// section, and how many other keys there are. A line is held only while it
// may be a known one, and never past lineLimit.
class KnownLineScanner {
public:
    // Lines up to 1 MiB are held whole; a longer one is at most counted, never kept.
    static constexpr std::size_t lineLimit = 1024 * 1024;

    explicit KnownLineScanner(const std::vector<std::string>& knownKeys) : m_knownKeys(knownKeys) {}

    void feed(std::string_view bytes)
    {
        // A line may span reads: a piece without a newline, or the rest of one already begun, goes
        // to m_partial and is finished at the next newline or in finish(); a line complete within
        // one buffer is handled in place.
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (m_partial.empty() && end != std::string_view::npos) {
                line(piece);
            } else if (!m_overlong) {
                // Past lineLimit the rest of the line is dropped; if nothing was held yet, its
                // first 256 bytes stay so its key can still be found.
                if (m_partial.size() + piece.size() > lineLimit) {
                    m_overlong = true;
                    // Enough of it to tell whether it is a key line.
                    if (m_partial.empty())
                        m_partial.assign(piece.substr(0, 256));
                } else
                    m_partial.append(piece);
            }
            if (end == std::string_view::npos)
                return;
            if (!m_partial.empty() || m_overlong)
                finishPartial();
            bytes.remove_prefix(end + 1);
        }
    }

    void finish()
    {
        if (!m_partial.empty() || m_overlong)
            finishPartial();
    }

    const std::map<std::string, std::string>& kept() const { return m_kept; }
    std::size_t unknownKeys() const { return m_unknownKeys; }

private:
    void finishPartial()
    {
        // An overlong line with a key counts as unknown even when the key is known, so it never
        // reaches the short file.
        if (m_overlong) {
            // Longer than any value of ours: not one to keep, whatever its key.
            if (keyOf(m_partial))
                ++m_unknownKeys;
        } else {
            line(m_partial);
        }
        m_partial.clear();
        m_overlong = false;
    }

    std::optional<std::string_view> keyOf(std::string_view text) const
    {
        const std::string_view content = trimmed(text);
        // Blank lines, comments starting with ';' or '#', section headers and lines without '='
        // have no key.
        if (content.empty() || content.front() == ';' || content.front() == '#' || content.front() == '[')
            return std::nullopt;
        const auto equals = content.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        return trimmed(content.substr(0, equals));
    }

    void line(std::string_view text)
    {
        const std::string_view content = trimmed(text);
        if (!content.empty() && content.front() == '[') {
            // Keys before any section and under [General] are the top level.
            const auto close = content.find(']');
            // Any other section, or a header without ']', ends the top level until a [General]
            // header returns.
            m_topLevel = close != std::string_view::npos && content.substr(1, close - 1) == "General";
            return;
        }
        const std::optional<std::string_view> key = keyOf(text);
        if (!key)
            return;
        // A repeated known key overwrites the earlier line, so the last wins; every other key
        // line, known keys in other sections included, counts as unknown.
        if (m_topLevel && std::find(m_knownKeys.begin(), m_knownKeys.end(), *key) != m_knownKeys.end())
            m_kept[std::string(*key)] = std::string(text);
        else
            ++m_unknownKeys;
    }

    const std::vector<std::string>& m_knownKeys;
    std::map<std::string, std::string> m_kept;
    std::size_t m_unknownKeys = 0;
    std::string m_partial;
    bool m_overlong = false;
    bool m_topLevel = true;
};

bool writeAll(int fd, const std::string& text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        // Loops over short writes and retries on EINTR; a zero-byte write counts as failure so the
        // loop cannot spin.
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::string SettingsFileTrim::notice() const
{
    char size[32] = {};
    // Decimal megabytes to one place: 1,500,000 bytes reads "1.5 MB".
    std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(bytes) / 1e6);
    if (failure)
        return "设置文件有 " + std::string(size) + "，无法移到一旁（" + *failure + "），每次启动和保存都会变慢";
    return "设置文件有 " + std::string(size) + "，其中 " + std::to_string(unknownKeys)
           + " 项不是 Tidewatch 的设置；原文件已移到 " + fileName(asidePath.value_or(""))
           + "，Tidewatch 的设置与保活隧道已保留";
}

std::optional<SettingsFileTrim> setAsideUnknownSettings(const std::string& path,
                                                        const std::vector<std::string>& knownKeys,
                                                        std::uintmax_t limitBytes)
{
    // Non-blocking, so a FIFO in its place can't hold the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Only a regular file larger than limitBytes is trimmed; a missing or unopenable file, a
    // non-regular one, or one within the limit gives none and is left alone.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) <= limitBytes) {
        ::close(fd);
        return std::nullopt;
    }
    SettingsFileTrim trim;
    trim.bytes = static_cast<std::uintmax_t>(info.st_size);

    KnownLineScanner scanner(knownKeys);
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // A read error returns the trim with failure set; the file has not been touched yet.
        if (got < 0) {
            trim.failure = std::strerror(errno);
            ::close(fd);
            return trim;
        }
        if (got == 0)
            break;
        scanner.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    scanner.finish();
    trim.unknownKeys = scanner.unknownKeys();

    // Known keys come out in knownKeys order with their original line text; keys never seen are
    // left out.
    std::string text = "[General]\n";
    for (const std::string& key : knownKeys) {
        if (const auto found = scanner.kept().find(key); found != scanner.kept().end())
            text += found->second + "\n";
    }

    // The short file is complete on disk before the original leaves its name.
    std::string temporary = path + ".trim-XXXXXX";
    const int out = ::mkstemp(temporary.data());
    if (out < 0) {
        trim.failure = std::strerror(errno);
        return trim;
    }
    // The original's permission bits are copied first; errno is saved before close can overwrite
    // it, so a failed write reports its own error and a failed close its own.
    const bool written = ::fchmod(out, info.st_mode & 0777) == 0 && writeAll(out, text) && ::fsync(out) == 0;
    const int writeError = errno;
    if (::close(out) != 0 || !written) {
        trim.failure = std::strerror(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return trim;
    }

    // A link keeps the original under both names until the short file takes
    // its place; where links are refused, a rename moves it.
    const std::string base = path + ".set-aside-" + utcStamp();
    bool moved = false;
    // Tries the stamped name, then "-2" up to "-99"; a name present, or taken between the check
    // and the link (EEXIST), moves on, while any other link failure tries one rename and stops
    // either way.
    for (int n = 1; n < 100; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (pathExists(aside))
            continue;
        if (::link(path.c_str(), aside.c_str()) == 0) {
            trim.asidePath = aside;
            break;
        }
        if (errno == EEXIST)
            continue;
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            trim.asidePath = aside;
            moved = true;
        }
        break;
    }
    // No aside name was made: the short file is removed and the original stays as it was.
    if (!trim.asidePath) {
        trim.failure = std::strerror(errno);
        ::unlink(temporary.c_str());
        return trim;
    }
    // If the swap fails the original is restored: a renamed one is renamed back, a linked one only
    // loses its extra name, and asidePath is cleared.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        trim.failure = std::strerror(errno);
        if (moved)
            ::rename(trim.asidePath->c_str(), path.c_str());
        else
            ::unlink(trim.asidePath->c_str());
        ::unlink(temporary.c_str());
        trim.asidePath.reset();
        return trim;
    }
    // Syncing the directory makes the renames durable; if it cannot be opened the trim still
    // counts as done.
    if (const int folder = ::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return trim;
}

} // namespace tw
