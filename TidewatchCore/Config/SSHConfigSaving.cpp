// Saving ~/.ssh/config: the checks that keep a document that must not be
// written from the disk, the forwards side file, the backup of the file as
// it was, and the new text put in its place.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Process/Beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

namespace tw {
namespace SSHConfigEngine {

std::optional<std::string> unwritableReason(const SSHConfigDocument& document)
{
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            if (auto problem = HostValidation::writeProblem(*host))
                return problem;
    return std::nullopt;
}

namespace {

[[noreturn]] void rethrowAsWriteFailed(const std::exception& error)
{
    throw SSHConfigError::writeFailed(error.what());
}

// The rules a save last left in a side file, and the file as it was then. While
// the file is still that one (same inode, size, mode and times), it holds those
// rules: a save that did not touch any forward needs neither the encoding of
// every host's rules nor a write.
struct WrittenSideFile {
    std::string path;
    std::shared_ptr<const ForwardsStore> store = std::make_shared<const ForwardsStore>();
    struct stat identity {};
};

// A side file's text, and where each entry of its store stands in it (from
// the alias's opening quote to the end of its rules), in the store's order.
struct EncodedForwards {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> entries; // offset, length
};

// The last text encoded for a side file and the store it holds: an entry of
// a later store with the same alias and rules has the same text, which is
// copied rather than encoded again, so a save that changes one host's rules
// encodes only those. Whatever file it went to, the text stands for the store.
struct EncodedSideFile {
    std::shared_ptr<const ForwardsStore> store;
    std::shared_ptr<const EncodedForwards> encoded;
};

std::mutex writtenSideFileMutex;
WrittenSideFile writtenSideFile;
EncodedSideFile lastEncoded;

std::optional<struct stat> sideFileIdentity(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

bool sameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sideFileStillHolds(const std::string& path, const ForwardsStore& store)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    return identity && writtenSideFile.path == path && sameIdentity(*identity, writtenSideFile.identity)
           && (writtenSideFile.store.get() == &store || *writtenSideFile.store == store);
}

// The store is kept as it is, not copied: the caller's is the same one.
void rememberSideFile(const std::string& path, std::shared_ptr<const ForwardsStore> store,
                      std::shared_ptr<const EncodedForwards> text)
{
    const auto identity = sideFileIdentity(path);
    auto kept = identity ? std::move(store) : std::make_shared<const ForwardsStore>();
    std::lock_guard lock(writtenSideFileMutex);
    writtenSideFile.path = identity ? path : std::string();
    writtenSideFile.store = kept;
    writtenSideFile.identity = {};
    if (identity) {
        writtenSideFile.identity = *identity;
        lastEncoded = {std::move(kept), std::move(text)};
    }
}

EncodedSideFile lastEncodedSideFile()
{
    std::lock_guard lock(writtenSideFileMutex);
    return lastEncoded;
}

// The text encodeJson gives the whole store as one object, written one
// host's rules at a time: a store of every host's rules never stands in
// memory as one JSON value beside the text. The map's order is the JSON
// object's key order, and a line break outside a string only ever starts
// another indented line, so each host's array takes one level more.
// Entries are given in the store's order; an entry the last encoded text
// holds with the same rules is copied from it. Entries that follow one
// another there, with the separator between them, are copied in one piece.
class ForwardsEncoder {
public:
    explicit ForwardsEncoder(EncodedSideFile known)
        : m_known(std::move(known))
    {
        if (m_known.store && m_known.encoded && m_known.encoded->entries.size() == m_known.store->size()) {
            m_next = m_known.store->begin();
            // Most of the text is the known one: grown as it fills, it would be copied again and again.
            m_out.text.reserve(m_known.encoded->text.size() + m_known.encoded->text.size() / 16);
            m_out.entries.reserve(m_known.encoded->entries.size() + 1);
        } else {
            m_known = {};
        }
    }

    void entry(const std::string& alias, const std::vector<PortForwardRule>& rules)
    {
        if (knows(alias, rules)) {
            copyKnown();
            return;
        }
        std::string& text = separated();
        const std::size_t from = text.size();
        text += encodeJson(Json(alias), JsonStyle::compact);
        text += ": ";
        const std::string array = encodeJson(Json(rules), JsonStyle::pretty);
        std::size_t start = 0;
        for (std::size_t end = array.find('\n'); end != std::string::npos; end = array.find('\n', start)) {
            text.append(array, start, end + 1 - start);
            text += "  ";
            start = end + 1;
        }
        text.append(array, start);
        m_out.entries.emplace_back(from, text.size() - from);
    }

    EncodedForwards finish() &&
    {
        flushRun();
        m_out.text += m_out.entries.empty() ? encodeJson(Json::object(), JsonStyle::pretty) + "\n" : "\n}\n";
        return std::move(m_out);
    }

private:
    // Whether the known text holds alias with these rules (then at m_index);
    // entries come in order, so the known store is walked once.
    bool knows(const std::string& alias, const std::vector<PortForwardRule>& rules)
    {
        if (!m_known.store)
            return false;
        for (; m_next != m_known.store->end() && m_next->first < alias; ++m_next)
            ++m_index;
        return m_next != m_known.store->end() && m_next->first == alias
               && (&m_next->second == &rules || m_next->second == rules);
    }

    // The known entry at m_index, as the next one of the text.
    void copyKnown()
    {
        const auto [offset, length] = m_known.encoded->entries[m_index];
        if (!m_run || m_run->last + 1 != m_index) {
            flushRun();
            separated();
            m_run = Run{offset, offset, m_out.text.size(), m_index};
        }
        // Past the run's end lie the separator and this entry, as the text wants them.
        m_out.entries.emplace_back(m_run->out + (offset - m_run->from), length);
        m_run->to = offset + length;
        m_run->last = m_index;
    }

    void flushRun()
    {
        if (m_run)
            m_out.text.append(m_known.encoded->text, m_run->from, m_run->to - m_run->from);
        m_run.reset();
    }

    // The text, with what goes before the next entry written.
    std::string& separated()
    {
        flushRun();
        m_out.text += m_out.entries.empty() ? "{\n  " : ",\n  ";
        return m_out.text;
    }

    // Known entries that follow one another, not yet copied: the known
    // text from `from` to `to`, to stand at `out`.
    struct Run {
        std::size_t from;
        std::size_t to;
        std::size_t out;
        std::size_t last;
    };

    EncodedSideFile m_known;
    ForwardsStore::const_iterator m_next;
    std::size_t m_index = 0;
    std::optional<Run> m_run;
    EncodedForwards m_out;
};

EncodedForwards encodeForwards(const ForwardsStore& store)
{
    ForwardsEncoder encoder(lastEncodedSideFile());
    for (const auto& [alias, rules] : store)
        encoder.entry(alias, rules);
    return std::move(encoder).finish();
}

// next with, after each alias's rules, those of extra (both in the same
// order), copying what encodedNext (next's text) holds.
EncodedForwards encodeForwards(const ForwardsStore& next, const EncodedForwards& encodedNext, const ForwardsStore& extra)
{
    // Neither is owned: both outlive the encoder.
    ForwardsEncoder encoder({std::shared_ptr<const ForwardsStore>(std::shared_ptr<void>(), &next),
                             std::shared_ptr<const EncodedForwards>(std::shared_ptr<void>(), &encodedNext)});
    auto more = extra.begin();
    for (const auto& [alias, rules] : next) {
        for (; more != extra.end() && more->first < alias; ++more)
            encoder.entry(more->first, more->second);
        if (more == extra.end() || more->first != alias) {
            encoder.entry(alias, rules);
            continue;
        }
        std::vector<PortForwardRule> both = rules;
        both.insert(both.end(), more->second.begin(), more->second.end());
        encoder.entry(alias, both);
        ++more;
    }
    for (; more != extra.end(); ++more)
        encoder.entry(more->first, more->second);
    return std::move(encoder).finish();
}

// What stands on disk where a save writes, read before anything changes.
struct FileOnDisk {
    std::shared_ptr<const std::string> bytes; // none: no file there
    mode_t mode = 0600;
    // The file the bytes were read from, when it stood still while they were.
    std::optional<struct stat> seen;
};

// The side file as this process last wrote it, while it is still that file
// (the same trust previousForwards gives it): its bytes are the text kept
// of that write, and need no read.
std::optional<FileOnDisk> sideFileAsWritten(const std::string& path)
{
    const auto identity = sideFileIdentity(path);
    std::lock_guard lock(writtenSideFileMutex);
    if (!identity || writtenSideFile.path != path || !sameIdentity(*identity, writtenSideFile.identity)
        || !lastEncoded.encoded || lastEncoded.store != writtenSideFile.store
        || static_cast<std::size_t>(identity->st_size) != lastEncoded.encoded->text.size())
        return std::nullopt;
    FileOnDisk file;
    file.bytes = std::shared_ptr<const std::string>(lastEncoded.encoded, &lastEncoded.encoded->text);
    file.mode = identity->st_mode & 07777;
    file.seen = *identity;
    return file;
}

// What the side file on disk holds: what this process last wrote while it
// is still that file, else its bytes as a read takes them (what does not
// decode names nothing).
std::shared_ptr<const ForwardsStore> previousForwards(const std::string& path, const FileOnDisk& file)
{
    {
        const auto identity = sideFileIdentity(path);
        std::lock_guard lock(writtenSideFileMutex);
        if (identity && writtenSideFile.path == path && sameIdentity(*identity, writtenSideFile.identity))
            return writtenSideFile.store;
    }
    if (!file.bytes)
        return std::make_shared<const ForwardsStore>();
    std::size_t skipped = 0;
    std::string why;
    return std::make_shared<const ForwardsStore>(
        decodeForwardsStore(*file.bytes, skipped, why).value_or(ForwardsStore()));
}

bool sameApartFromName(const PortForwardRule& a, const PortForwardRule& b)
{
    return a.kind == b.kind && a.bindAddress == b.bindAddress && a.localPort == b.localPort
           && a.remoteHost == b.remoteHost && a.remotePort == b.remotePort && a.isEnabled == b.isEnabled;
}

[[noreturn]] void refuseSave(const std::string& path, int error, const char* refusal)
{
    throw SSHConfigError::writeFailed("无法读取 " + path + " (" + describeReadError(error) + ")，" + refusal);
}

// A regular file in path's own place (no link) holding exactly bytes and mode.
bool fileHoldsInItsPlace(const std::string& path, std::string_view bytes, mode_t mode)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && fileHolds(path, bytes, mode);
}

// Every alias of the document's hosts, as written and as the side file keys it.
std::set<std::string> aliasesOf(const SSHConfigDocument& document)
{
    std::set<std::string> aliases;
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig())
            for (const std::string& alias : host->aliases) {
                aliases.insert(alias);
                aliases.insert(SideFiles::entryKey(alias));
            }
    return aliases;
}

std::function<void(std::string_view)>& saveStepObserver()
{
    static std::function<void(std::string_view)> observer;
    return observer;
}

} // namespace

bool saveForwardsStore(const ForwardsStore& store, const std::string& forwardsPath)
{
    createDirectories(parentDirectory(forwardsPath), 0700);
    if (sideFileStillHolds(forwardsPath, store))
        return false;
    SideFiles::keepBackup(forwardsPath);
    EncodedForwards encoded = encodeForwards(store);
    writeFileAtomicallyThroughLinksIfChanged(forwardsPath, encoded.text, 0600);
    rememberSideFile(forwardsPath, std::make_shared<const ForwardsStore>(store),
                     std::make_shared<const EncodedForwards>(std::move(encoded)));
    return true;
}

ForwardsStore forwardsToSave(const SSHConfigDocument& document, const ForwardsStore& kept,
                             const std::vector<std::string>& released)
{
    // The names point into the document; only a key that differs from its
    // alias needs room of its own.
    std::unordered_set<std::string_view> named;
    // Room for a host's usual names at once: grown as they come, the set
    // would file every name again at each step.
    named.reserve(2 * document.entries.size() + released.size());
    std::deque<std::string> keys;
    auto name = [&](const std::string& alias) {
        named.insert(alias);
        if (std::string key = SideFiles::entryKey(alias); key != alias)
            named.insert(keys.emplace_back(std::move(key)));
    };
    // Keyed as the file holds them, so an alias in another encoding finds
    // its entry again and never has two; of two hosts under one key, the
    // later one's rules stand.
    std::vector<std::pair<std::string, const std::vector<PortForwardRule>*>> hosts;
    hosts.reserve(document.entries.size());
    for (const SSHConfigEntry& entry : document.entries)
        if (const SSHHostConfig* host = entry.hostConfig()) {
            for (const std::string& alias : host->aliases)
                name(alias);
            if (!host->portForwards.empty())
                hosts.emplace_back(SideFiles::entryKey(host->primaryAlias()), &host->portForwards);
        }
    for (const std::string& alias : released)
        name(alias);
    // Sorted first, the store is built in its own order, each entry put at
    // its end instead of looked for among all the others.
    std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ForwardsStore store;
    auto next = kept.begin();
    auto keepUpTo = [&](const std::string* key) {
        for (; next != kept.end() && (!key || next->first < *key); ++next)
            if (!named.count(next->first))
                store.emplace_hint(store.end(), next->first, next->second);
    };
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i + 1 < hosts.size() && hosts[i + 1].first == hosts[i].first)
            continue;
        keepUpTo(&hosts[i].first);
        store.emplace_hint(store.end(), std::move(hosts[i].first), *hosts[i].second);
    }
    keepUpTo(nullptr);
    return store;
}

namespace {

// What forwardsForBothTexts adds to next: for each alias, the rules of
// previous the old text may still have lines for. Whether an alias stays is
// asked only of a switched-off rule, and the rules next keeps are gathered
// only then, so a save whose store has none reads each rule once.
ForwardsStore rulesOnlyPreviousHolds(const ForwardsStore& next, const ForwardsStore& previous,
                                     const std::function<bool(const std::string&)>& aliasStays)
{
    std::optional<std::set<Uuid>> kept;
    auto keeps = [&](const Uuid& id) {
        if (!kept) {
            kept.emplace();
            for (const auto& [alias, rules] : next)
                for (const PortForwardRule& rule : rules)
                    kept->insert(rule.id);
        }
        return kept->count(id) != 0;
    };
    ForwardsStore extra;
    // Both are in the same order: next is walked once beside previous.
    auto at = next.begin();
    for (const auto& [alias, rules] : previous) {
        while (at != next.end() && at->first < alias)
            ++at;
        const auto now = at != next.end() && at->first == alias ? at : next.end();
        std::vector<PortForwardRule> before;
        for (const PortForwardRule& rule : rules) {
            // A rule the new text reads as first, whatever its name, already stands for it.
            const bool standsThere = now != next.end()
                && std::any_of(now->second.begin(), now->second.end(),
                               [&](const PortForwardRule& other) { return sameApartFromName(other, rule); });
            // A switched-off rule the save takes from a host that stays:
            // neither text has a line for it, and the new one must not find it.
            const bool removed = !standsThere && !rule.isEnabled && !keeps(rule.id) && aliasStays(alias);
            const bool twice = std::find(before.begin(), before.end(), rule) != before.end();
            if (!standsThere && !removed && !twice)
                before.push_back(rule);
        }
        if (!before.empty())
            extra.emplace_hint(extra.end(), alias, std::move(before));
    }
    return extra;
}

} // namespace

ForwardsStore forwardsForBothTexts(const ForwardsStore& next, const ForwardsStore& previous,
                                   const std::set<std::string>& aliases)
{
    ForwardsStore both = next;
    for (auto& [alias, rules] : rulesOnlyPreviousHolds(next, previous, [&](const std::string& alias) {
             return aliases.count(alias) != 0;
         })) {
        std::vector<PortForwardRule>& into = both[alias];
        into.insert(into.end(), rules.begin(), rules.end());
    }
    return both;
}

void detail::setSaveStepObserver(std::function<void(std::string_view step)> observer)
{
    saveStepObserver() = std::move(observer);
}

namespace {

// A symbolic link at path whose target is missing.
enum class DanglingLink { refuses, isNoFile };

// The file at path: none when there is nothing there; a save refuses
// (saying refusal) when something there does not read as a regular file.
FileOnDisk readBeforeSave(const std::string& path, const char* refusal, DanglingLink dangling)
{
    FileOnDisk file;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            refuseSave(path, errno, refusal);
        return file;
    }
    int error = 0;
    struct stat before {};
    const bool statted = ::stat(path.c_str(), &before) == 0;
    if (std::optional<std::string> read = readRegularFile(path, &error))
        file.bytes = std::make_shared<const std::string>(std::move(*read));
    if (!file.bytes && error == ENOENT && dangling == DanglingLink::isNoFile)
        return file;
    if (!file.bytes)
        refuseSave(path, error, refusal);
    if (::stat(path.c_str(), &info) == 0) {
        file.mode = info.st_mode & 07777;
        if (statted && sameIdentity(before, info))
            file.seen = info;
    }
    return file;
}

// The folder as it stands: true when it exists (and reads), false when it
// is missing; any other error refuses the save, so a folder that cannot be
// read never has its mode changed nor files written into it as if empty.
bool folderReadsBeforeSave(const std::string& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT)
            refuseSave(folder, errno, "已取消保存");
        return false;
    }
    if (!S_ISDIR(info.st_mode))
        refuseSave(folder, ENOTDIR, "已取消保存");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        refuseSave(folder, errno, "已取消保存，也未改动它的权限");
    ::close(fd);
    return true;
}

// The files of one save, each made ready beside its place before the first
// is put there: a full disk or any other write error stops the save with
// nothing on disk changed. A courtesy copy (a backup) is made ready after
// the files the save needs, in what room is left; one that cannot be made
// ready is left out and stops nothing.
class SaveSteps {
public:
    struct File {
        std::string path;
        std::string_view bytes; // held by the save until the files are in place
        mode_t mode = 0600;
        bool courtesy = false;
        // A copy of a file the save replaces: that file (bytes as read) and
        // what it was then. The file is only ever replaced, so it can stay
        // as itself under this name rather than be written again.
        std::string sameAs;
        std::optional<struct stat> seen;
    };

    // The files in the order they are to be put in place. Those the save
    // needs are written side by side, each waiting on its own sync, and
    // all are ready (or none) before the courtesy copies are made.
    void prepare(const std::vector<File>& files)
    {
        std::vector<std::size_t> needed;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!files[i].courtesy) {
                step("write " + files[i].path);
                needed.push_back(i);
            }
        std::vector<std::future<StagedFile>> writing;
        for (std::size_t k = 1; k < needed.size(); ++k)
            writing.push_back(runBeside([&file = files[needed[k]]] { return staged(file); }));
        std::exception_ptr failed;
        for (std::size_t k = 0; k < needed.size(); ++k) {
            try {
                m_files.push_back({k == 0 ? staged(files[needed[k]]) : writing[k - 1].get(), false, needed[k]});
            } catch (...) {
                if (!failed)
                    failed = std::current_exception();
            }
        }
        if (failed) {
            try {
                std::rethrow_exception(failed);
            } catch (const std::exception& error) {
                rethrowAsWriteFailed(error);
            }
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!files[i].courtesy)
                continue;
            step("write " + files[i].path);
            try {
                m_files.push_back({staged(files[i]), true, i});
            } catch (const std::exception&) {
            }
        }
        m_count = files.size();
    }

    // A failed courtesy copy is skipped; any other failure ends the save
    // there, every file put in place before it being one the files already
    // there read back with.
    void commitAll()
    {
        for (std::size_t order = 0; order < m_count; ++order) {
            const auto at = std::find_if(m_files.begin(), m_files.end(),
                                         [&](const Staged& file) { return file.order == order; });
            if (at == m_files.end())
                continue;
            Staged& file = *at;
            step("replace " + file.staged.path());
            try {
                file.staged.commit();
            } catch (const std::exception& error) {
                if (!file.courtesy)
                    rethrowAsWriteFailed(error);
            }
        }
        step("done");
    }

private:
    struct Staged {
        StagedFile staged;
        bool courtesy;
        std::size_t order;
    };

    static StagedFile staged(const File& file)
    {
        if (auto same = sameFile(file))
            return std::move(*same);
        return StagedFile(file.path, file.bytes, file.mode);
    }

    static std::optional<StagedFile> sameFile(const File& file)
    {
        if (!file.seen || file.sameAs.empty() || (file.seen->st_mode & 07777) != file.mode
            || static_cast<std::size_t>(file.seen->st_size) != file.bytes.size())
            return std::nullopt;
        return StagedFile::sameBytesAs(file.path, file.sameAs, *file.seen);
    }

    static void step(const std::string& name)
    {
        if (const auto& observer = saveStepObserver())
            observer(name);
    }

    std::vector<Staged> m_files;
    std::size_t m_count = 0;
};

} // namespace

namespace {

// What the side file is to hold, and what it holds now.
struct SideFilePlan {
    std::shared_ptr<const ForwardsStore> forwards;
    bool known = false; // the file holds them already, as this process wrote it
    FileOnDisk onDisk;  // read when not known
    EncodedForwards encoded; // when not known
};

SideFilePlan planSideFile(const SSHConfigDocument& document, const std::string& forwardsPath, const ForwardsStore& kept,
                          const std::vector<std::string>& released)
{
    SideFilePlan plan;
    plan.forwards = std::make_shared<const ForwardsStore>(forwardsToSave(document, kept, released));
    plan.known = sideFileStillHolds(forwardsPath, *plan.forwards);
    if (plan.known)
        return plan;
    std::optional<FileOnDisk> written = sideFileAsWritten(forwardsPath);
    plan.onDisk = written ? std::move(*written)
                          : readBeforeSave(forwardsPath, "为免丢掉其中的端口映射，已取消保存", DanglingLink::isNoFile);
    plan.encoded = encodeForwards(*plan.forwards);
    return plan;
}

} // namespace

struct SideFilePlanning::Work {
    std::string forwardsPath;
    std::future<SideFilePlan> plan;
};

SideFilePlanning::SideFilePlanning(const SSHConfigDocument& document, const std::string& configPath,
                                   const ForwardsStore& kept, const std::vector<std::string>& released)
    : m_work(std::make_unique<Work>())
{
    m_work->forwardsPath = forwardsPathFor(configPath);
    m_work->plan = runBeside([&document, &kept, &released, &path = m_work->forwardsPath] {
        return planSideFile(document, path, kept, released);
    });
}

SideFilePlanning::~SideFilePlanning()
{
    if (m_work && m_work->plan.valid())
        m_work->plan.wait();
}

SavedFiles saveDocument(const SSHConfigDocument& document, const std::string& configPath, const ForwardsStore& kept,
                        const std::vector<std::string>& released, std::optional<DocumentText> text,
                        SideFilePlanning* planned)
{
    const std::string folder = parentDirectory(configPath);
    const std::string forwardsPath = forwardsPathFor(configPath);
    // Worked out beside the checks and the reading of the configuration;
    // their refusals come first, as they would one after the other.
    std::optional<SideFilePlanning> own;
    if (!planned)
        planned = &own.emplace(document, configPath, kept, released);

    if (auto problem = unwritableReason(document))
        throw SSHConfigError::writeFailed(*problem);

    // Everything is read before anything is written. A configuration we could
    // not read came back as the header-only document; writing that would
    // replace the user's file, and then its only backup.
    const bool folderExists = folderReadsBeforeSave(folder);
    // A link whose target is gone may lead to a file on a disk not mounted yet.
    const FileOnDisk previous = readBeforeSave(configPath, "为免覆盖它，已取消保存", DanglingLink::refuses);

    SavedFiles saved;
    if (text) {
        saved.text = std::move(text->text);
        saved.partStarts = std::move(text->partStarts);
    } else {
        saved.text = std::make_shared<const std::string>(serialize(document, saved.partStarts));
    }
    const std::string& configBytes = *saved.text;

    SideFilePlan side = planned->work().plan.get();
    saved.forwards = side.forwards;
    const ForwardsStore& forwards = *saved.forwards;
    const bool sideFileKnown = side.known;
    const FileOnDisk& sideFile = side.onDisk;

    std::string configTarget;
    std::string sideTarget;
    try {
        if (!folderExists)
            createDirectories(folder, 0700);
        configTarget = resolveSymlinks(configPath);
        sideTarget = resolveSymlinks(forwardsPath);
    } catch (const std::exception& error) {
        rethrowAsWriteFailed(error);
    }
    ::chmod(folder.c_str(), 0700); // best effort: the folder may belong to someone else's scheme

    const bool configChanges = !previous.bytes || *previous.bytes != configBytes || previous.mode != 0600;
    EncodedForwards& encoded = side.encoded;
    const std::string& sideBytes = encoded.text;
    const bool sideChanges = !sideFileKnown && (!sideFile.bytes || *sideFile.bytes != sideBytes || sideFile.mode != 0600);

    // The configuration's forward lines find their names in the side file,
    // so while the configuration is replaced the side file names the lines
    // of both texts: first the rules of both, then the new text, then the
    // rules of the new text alone (which, when they name the old text's
    // lines too, go first and alone). A kill between any two steps leaves
    // a pair that reads back with every name the user gave.
    std::vector<SaveSteps::File> files;
    std::string bothBytes;
    bool sideLast = sideChanges;
    if (sideChanges) {
        if (sideFile.bytes)
            files.push_back({SideFiles::backupPath(forwardsPath), *sideFile.bytes, 0600, true, sideTarget, sideFile.seen});
        std::optional<std::set<std::string>> aliases;
        const ForwardsStore extra = configChanges
            ? rulesOnlyPreviousHolds(forwards, *previousForwards(forwardsPath, sideFile),
                                     [&](const std::string& alias) {
                                         if (!aliases)
                                             aliases = aliasesOf(document);
                                         return aliases->count(alias) != 0;
                                     })
            : ForwardsStore();
        if (extra.empty()) {
            files.push_back({sideTarget, sideBytes, 0600, false});
            sideLast = false;
        } else if (bothBytes = encodeForwards(forwards, encoded, extra).text;
                   !sideFile.bytes || *sideFile.bytes != bothBytes || sideFile.mode != 0600) {
            files.push_back({sideTarget, bothBytes, 0600, false});
        }
    }
    const std::string backup = configPath + std::string(backupSuffix);
    if (previous.bytes && !fileHoldsInItsPlace(backup, *previous.bytes, previous.mode))
        files.push_back({backup, *previous.bytes, previous.mode, true, configTarget, previous.seen});
    if (configChanges)
        files.push_back({configTarget, configBytes, 0600, false});
    if (sideLast)
        files.push_back({sideTarget, sideBytes, 0600, false});
    SaveSteps steps;
    steps.prepare(files);
    steps.commitAll();

    saved.forwardsWritten = sideChanges;
    if (!sideFileKnown) {
        auto written = std::make_shared<const EncodedForwards>(std::move(encoded));
        if (sideChanges)
            saved.forwardsText = std::shared_ptr<const std::string>(written, &written->text);
        rememberSideFile(forwardsPath, saved.forwards, std::move(written));
    }
    return saved;
}

} // namespace SSHConfigEngine
} // namespace tw
