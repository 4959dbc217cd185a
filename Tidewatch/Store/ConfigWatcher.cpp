// Keeping the document in step with outside edits of ~/.ssh/config.

#include "Store/ConfigWatcher.h"

#include "Common/BackgroundWork.h"
#include "Store/EventLog.h"

#include "TidewatchCore/Config/ConfigFileCache.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/AtomicFile.h"

#include <QFileSystemWatcher>
#include <QStringList>
#include <QTimer>

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tw {

namespace {

constexpr const char* configAlias = "ssh-config";

std::optional<Date> modificationDate(const FileIdentity& identity)
{
    if (!identity.exists)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(identity.modifiedNanoseconds)));
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A match that is a folder (an Include of "*" meets subfolders) is no file
// ssh reads, and a link to nowhere or to itself has nothing to watch: the
// folder it sits in tells when it changes.
bool isWatchableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The folder itself when it exists, else the nearest one above it: its
// creation shows there.
std::string nearestExistingFolder(std::string path)
{
    while (!path.empty() && path != "/" && !isFolder(path))
        path = parentDirectory(path);
    return path.empty() ? "/" : path;
}

// The existing folders a glob pattern of folders matches.
std::vector<std::string> matchingFolders(const std::string& pattern)
{
    std::vector<std::string> folders;
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_ONLYDIR | GLOB_TILDE, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            if (isFolder(found.gl_pathv[i]))
                folders.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return folders;
}

// What an Include pattern matches now, globbed as ssh globs it.
std::vector<std::string> matchingPaths(const std::string& pattern)
{
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_TILDE, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return paths;
}

// Where a new file matching an Include pattern would appear. A plain folder
// is watched itself, or until it exists the nearest one above it. A folder
// part with wildcards ("hosts/*/config") has no one place: its plain part
// before the first wildcard is watched (or the nearest folder above it), and
// so is every folder each level from there matches now, so that a new folder
// at any level raises an event, and the check that follows globs afresh.
std::vector<std::string> includeFolders(const std::string& pattern)
{
    const std::string directory = parentDirectory(pattern);
    if (directory == ".")
        return {}; // "~name" alone names a home folder, which ssh cannot read as a file
    const std::size_t wildcard = directory.find_first_of("*?[");
    if (wildcard == std::string::npos) {
        if (directory.front() == '~') // "~name/...": only the glob knows that home
            return matchingFolders(directory);
        return {nearestExistingFolder(directory)};
    }
    const std::size_t plainEnd = directory.rfind('/', wildcard);
    if (plainEnd == std::string::npos)
        return {}; // a "~na*e" home: nothing sure to watch
    std::vector<std::string> folders;
    if (const std::string plain = directory.substr(0, plainEnd); plain.empty())
        folders.emplace_back("/");
    else if (plain.front() == '~')
        folders = matchingFolders(plain);
    else
        folders.push_back(nearestExistingFolder(plain));
    std::size_t end = plainEnd;
    do {
        end = directory.find('/', end + 1);
        for (std::string& folder : matchingFolders(directory.substr(0, end)))
            folders.push_back(std::move(folder));
    } while (end != std::string::npos);
    return folders;
}

// The files the Include patterns match now, as ssh globs them, sorted.
std::vector<std::string> targetsOf(const std::vector<std::string>& patterns)
{
    std::vector<std::string> targets;
    for (const std::string& pattern : patterns)
        for (std::string& path : matchingPaths(pattern))
            targets.push_back(std::move(path));
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

// Their identities; a file unchanged since it was last looked at is not read again.
std::vector<std::pair<std::string, FileIdentity>> identitiesOf(const std::vector<std::string>& patterns)
{
    std::vector<std::pair<std::string, FileIdentity>> identities;
    for (std::string& target : targetsOf(patterns)) {
        FileIdentity identity = ConfigFileCache::shared().identity(target);
        identities.emplace_back(std::move(target), identity);
    }
    return identities;
}

std::vector<std::string> sortedPatterns(const SSHConfigResolver& resolver)
{
    std::vector<std::string> patterns = resolver.includePatterns();
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

} // namespace

struct ConfigWatcher::Reading {
    SSHConfigEngine::DocumentLoad load;
    // Whether what the configuration includes was read again, and then what
    // ssh makes of the text with those files, their patterns and the files
    // they match.
    bool includesRead = false;
    // A check that found nothing changed: nothing else was read.
    bool unchanged = false;
    std::shared_ptr<const SSHConfigResolver> resolver;
    std::vector<std::string> includePatterns;
    std::vector<std::pair<std::string, FileIdentity>> includes;
    // What to watch after it: the files and folders of the patterns read.
    ConfigWatcher::WatchPlan watches;
    std::uint64_t generation = 0;
};

ConfigWatcher::Seen ConfigWatcher::seen(bool always) const
{
    return Seen{paths(), paths().sshConfigPath, m_sideFileForwards, m_seenConfigIdentity, m_includePatterns,
                m_seenIncludes, always};
}

std::shared_ptr<ConfigWatcher::Reading> ConfigWatcher::readConfiguration(const Seen& seen)
{
    auto reading = std::make_shared<Reading>();
    // Taken here, so the checks that follow on the main thread find the file
    // as it stands by its times alone, however large it is.
    const FileIdentity current = ConfigFileCache::shared().identity(seen.configPath);
    // Even when nothing else changed, a folder may have come where a new
    // match would appear.
    if (seen.checkOnly && current == seen.configIdentity && identitiesOf(seen.includePatterns) == seen.includes) {
        reading->unchanged = true;
        reading->watches = watchPlan(seen.paths, seen.includePatterns);
        return reading;
    }
    reading->load = SSHConfigEngine::loadDocumentReporting(seen.configPath, *seen.sideFileForwards);
    // Which files ssh reads changes only with the configuration or with what
    // its patterns match, and reading the patterns again is a pass over the
    // whole file.
    if (!seen.always && reading->load.identity == seen.configIdentity
        && identitiesOf(seen.includePatterns) == seen.includes) {
        reading->watches = watchPlan(seen.paths, seen.includePatterns);
        return reading;
    }
    // What ssh reads, at every depth: the document's own lines name only
    // the first level. The store shows ssh's values from the same reading.
    const std::shared_ptr<const std::string>& text = reading->load.text;
    reading->resolver = std::make_shared<const SSHConfigResolver>(SSHConfigResolver::fromText(
        text ? std::string_view(*text) : std::string_view(), seen.configPath, SSHConfigResolver::currentContext()));
    reading->includePatterns = sortedPatterns(*reading->resolver);
    reading->includes = identitiesOf(reading->includePatterns);
    reading->includesRead = true;
    reading->watches = watchPlan(seen.paths, reading->includePatterns);
    return reading;
}

ConfigWatcher::ConfigWatcher(const AppStoreEnvironment& environment, EventLog& log,
                             std::function<void(SSHConfigDocument)> adopt)
    : m_environment(environment), m_log(log), m_adopt(std::move(adopt))
{
    m_replyChannel = std::make_shared<ReplyChannel>(this);
}

ConfigWatcher::~ConfigWatcher()
{
    // A reading still under way finds nobody to hand its result to.
    m_replyChannel->close();
}

SSHConfigDocument ConfigWatcher::loadInitial()
{
    SSHConfigEngine::DocumentLoad load = SSHConfigEngine::loadDocumentReporting(paths().sshConfigPath);
    m_sideFileForwards = std::make_shared<const SSHConfigEngine::ForwardsStore>(std::move(load.forwards));
    m_seenSideFileIdentity = load.forwardsIdentity;
    m_seenConfigIdentity = load.identity;
    m_configText = load.text;
    m_lastSeenConfigModDate = currentConfigModDate();
    followIncludes(KnownIncludes::retake);
    reportSideFileNotices(load.notices);
    if (load.configProblem)
        setConfigLoadProblem(std::move(load.configProblem));
    return std::move(load.document);
}

void ConfigWatcher::loadInitialInBackground()
{
    m_readsInBackground = true;
    readInBackground(false, true);
}

void ConfigWatcher::readInBackground(bool announce, bool always, bool checkOnly)
{
    if (m_readInFlight) {
        // What changed during the reading is looked at once it is in.
        m_readAgain = true;
        m_announceAgain = m_announceAgain || announce;
        return;
    }
    m_readInFlight = true;
    Seen before = seen(always);
    before.checkOnly = checkOnly;
    const std::uint64_t generation = m_generation;
    runInBackground(
        m_replyChannel,
        [before, generation] {
            std::shared_ptr<Reading> reading = readConfiguration(before);
            reading->generation = generation;
            return reading;
        },
        [this, announce](std::shared_ptr<Reading> reading) {
            m_readInFlight = false;
            // A save or a reading of the store's own came first: this one
            // may be older than what the store holds now.
            if (reading->generation == m_generation)
                takeIn(*reading, announce);
            else
                m_readAgain = true;
            if (std::exchange(m_readAgain, false)) {
                const bool again = std::exchange(m_announceAgain, false);
                readInBackground(again || reading->generation != m_generation, false, true);
            }
        });
}

void ConfigWatcher::takeIn(Reading& reading, bool announce)
{
    if (reading.unchanged) {
        applyWatchPlan(reading.watches);
        return;
    }
    ++m_generation;
    SSHConfigEngine::DocumentLoad& load = reading.load;
    m_sideFileForwards = std::make_shared<const SSHConfigEngine::ForwardsStore>(std::move(load.forwards));
    m_seenSideFileIdentity = load.forwardsIdentity;
    reportSideFileNotices(load.notices);
    m_seenConfigIdentity = load.identity;
    m_lastSeenConfigModDate = modificationDate(load.identity);
    // Taken in before the document goes out, so that ssh's values the store
    // builds from the files are no older than the identities.
    const std::vector<std::pair<std::string, FileIdentity>> includesBefore = m_seenIncludes;
    if (reading.includesRead) {
        m_configText = load.text;
        m_configResolver = std::move(reading.resolver);
        m_includePatterns = std::move(reading.includePatterns);
        m_seenIncludes = std::move(reading.includes);
        // A change between the reading and the watch shows only to a check.
        m_checkOnceWatched = m_readsInBackground;
        applyWatchPlan(reading.watches);
    }
    m_includedFilesChanged = m_seenIncludes != includesBefore;
    if (load.configProblem) {
        // The hosts read last stay, with their tunnels: an unreadable file is
        // no reason to forget what the user configured.
        setConfigLoadProblem(std::move(load.configProblem));
        return;
    }
    setConfigLoadProblem(std::nullopt);
    m_adopt(std::move(load.document));
    if (announce)
        m_log.appendEvent(configAlias, EventSeverity::info, "已自动重载 ~/.ssh/config", "检测到外部修改，已同步最新主机配置");
}

void ConfigWatcher::start()
{
    auto* watcher = new QFileSystemWatcher(this);
    m_configDirWatcher = watcher;
    const auto changed = [this] { scheduleConfigReloadCheck(); };
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, changed);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, changed);
    armConfigWatcher();
}

void ConfigWatcher::stop()
{
    m_watchChanges.clear();
    m_watchChangesDone = 0;
    m_checkOnceWatched = false;
    if (m_configDirWatcher) {
        // Cancelling closes the folder's descriptor; no event reaches us after this.
        disconnect(m_configDirWatcher, nullptr, this, nullptr);
        m_configDirWatcher->deleteLater();
    }
    StoreTask::cancel(m_configChangeDebounceTask);
}

void ConfigWatcher::armConfigWatcher()
{
    if (m_configDirWatcher)
        applyWatchPlan(watchPlan(paths(), m_includePatterns));
}

ConfigWatcher::WatchPlan ConfigWatcher::watchPlan(const StorePaths& paths,
                                                  const std::vector<std::string>& includePatterns)
{
    WatchPlan plan;
    const std::string folder = nearestExistingFolder(paths.sshDirectory);
    plan.folders.push_back(folder);
    std::set<std::string> files;
    if (folder == paths.sshDirectory && pathExists(paths.sshConfigPath))
        files.insert(paths.sshConfigPath);
    for (const std::string& pattern : includePatterns)
        for (std::string& includeFolder : includeFolders(pattern))
            plan.folders.push_back(std::move(includeFolder));
    for (const std::string& target : targetsOf(includePatterns))
        if (isWatchableFile(target))
            files.insert(target);
    // A watch stays with the inode, and an editor's save puts a new inode at
    // the name: a file is watched anew when its inode changed, and only then.
    for (const std::string& file : files) {
        struct stat info {};
        plan.files.emplace_back(file, ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0);
    }
    return plan;
}

void ConfigWatcher::applyWatchPlan(const WatchPlan& plan)
{
    if (!m_configDirWatcher) {
        continueWatching();
        return;
    }
    QStringList wanted;
    for (const std::string& folder : plan.folders)
        wanted << QString::fromStdString(folder);
    const std::vector<std::pair<std::string, ino_t>>& wantedFiles = plan.files;
    // Measured against what the steps still to come will have set.
    for (const auto& watched : m_watchedFiles)
        if (!std::binary_search(wantedFiles.begin(), wantedFiles.end(), watched))
            m_watchChanges.emplace_back(QString::fromStdString(watched.first), false);
    for (const auto& file : wantedFiles)
        if (!std::binary_search(m_watchedFiles.begin(), m_watchedFiles.end(), file))
            m_watchChanges.emplace_back(QString::fromStdString(file.first), true);
    m_watchedFiles = wantedFiles;
    QStringList folders = m_configDirWatcher->directories();
    QStringList stale;
    for (const QString& path : folders)
        if (!wanted.contains(path))
            stale << path;
    if (!stale.isEmpty())
        m_configDirWatcher->removePaths(stale);
    QStringList added;
    for (const QString& path : wanted)
        if (!folders.contains(path) && !added.contains(path))
            added << path;
    if (!added.isEmpty())
        m_configDirWatcher->addPaths(added);
    continueWatching();
}

void ConfigWatcher::continueWatching()
{
    if (!m_configDirWatcher)
        m_watchChangesDone = m_watchChanges.size(); // nothing is watched any more
    // Each watch costs a look at the file, and the watcher's own lists grow
    // with every one it holds.
    const std::size_t step = m_readsInBackground ? 250 : m_watchChanges.size();
    const std::size_t end = std::min(m_watchChanges.size(), m_watchChangesDone + step);
    while (m_watchChangesDone < end) {
        const bool add = m_watchChanges[m_watchChangesDone].second;
        QStringList paths;
        for (; m_watchChangesDone < end && m_watchChanges[m_watchChangesDone].second == add; ++m_watchChangesDone)
            paths << m_watchChanges[m_watchChangesDone].first;
        if (add)
            m_configDirWatcher->addPaths(paths);
        else
            m_configDirWatcher->removePaths(paths);
    }
    if (m_watchChangesDone < m_watchChanges.size()) {
        if (!std::exchange(m_watchStepPosted, true))
            QTimer::singleShot(0, this, [this] {
                m_watchStepPosted = false;
                continueWatching();
            });
        return;
    }
    m_watchChanges.clear();
    m_watchChangesDone = 0;
    if (std::exchange(m_checkOnceWatched, false) && m_readsInBackground)
        readInBackground(false, false, true);
}

std::vector<std::string> ConfigWatcher::includeTargets() const
{
    return targetsOf(m_includePatterns);
}

std::vector<std::pair<std::string, FileIdentity>> ConfigWatcher::includeIdentities() const
{
    return identitiesOf(m_includePatterns);
}

std::optional<Date> ConfigWatcher::currentConfigModDate() const
{
    struct stat info {};
    if (::stat(paths().sshConfigPath.c_str(), &info) != 0)
        return std::nullopt;
    // Nanoseconds, as the file system keeps them: two saves within one second
    // must not look alike.
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
}

void ConfigWatcher::scheduleConfigReloadCheck()
{
    StoreTask::cancel(m_configChangeDebounceTask);
    auto* task = new StoreTask(this);
    m_configChangeDebounceTask = task;
    task->after(timings().configChangeDebounce, [this, task] {
        checkExternalConfigChange();
        task->deleteLater();
    });
}

void ConfigWatcher::checkExternalConfigChange()
{
    // Thousands of included files are looked at off the main thread too,
    // and the watches follow what that finds.
    if (m_readsInBackground) {
        readInBackground(true, false, true);
        return;
    }
    armConfigWatcher();
    // What the file holds, not when it was written: an edit right after our
    // own save, or one that kept size and time, is still an edit.
    if (ConfigFileCache::shared().identity(paths().sshConfigPath) == m_seenConfigIdentity
        && includeIdentities() == m_seenIncludes)
        return;
    reloadConfigFromDisk();
    if (!m_configLoadProblem)
        m_log.appendEvent(configAlias, EventSeverity::info, "已自动重载 ~/.ssh/config", "检测到外部修改，已同步最新主机配置");
}

void ConfigWatcher::noteInternalConfigSave(std::shared_ptr<const std::string> written, ResolverReading read)
{
    // Whatever a reading under way brings is older than this.
    ++m_generation;
    std::optional<std::string> content;
    m_seenConfigIdentity = SSHConfigEngine::configurationFileIdentity(paths().sshConfigPath, &content);
    // What is there now, which is what the save wrote unless another program was quicker.
    const bool asWritten = content && written && *content == *written;
    if (asWritten)
        m_configText = std::move(written);
    else
        m_configText = content ? std::make_shared<const std::string>(std::move(*content)) : nullptr;
    m_lastSeenConfigModDate = modificationDate(m_seenConfigIdentity);
    // A host block may carry an Include of its own.
    followIncludes(KnownIncludes::keep, asWritten && read.valid() ? read.get() : nullptr);
}

void ConfigWatcher::followIncludes(KnownIncludes known, std::shared_ptr<const SSHConfigResolver> read)
{
    // What ssh reads, at every depth: the document's own lines name only
    // the first level. The store shows ssh's values from the same reading.
    m_configResolver = read ? std::move(read)
                            : std::make_shared<const SSHConfigResolver>(SSHConfigResolver::fromText(
                                  m_configText ? std::string_view(*m_configText) : std::string_view(),
                                  paths().sshConfigPath, SSHConfigResolver::currentContext()));
    m_includePatterns = sortedPatterns(*m_configResolver);
    // Watched before the identities are taken: a change after them raises an event.
    armConfigWatcher();
    std::vector<std::pair<std::string, FileIdentity>> identities = includeIdentities();
    if (known == KnownIncludes::keep) {
        for (auto& [path, identity] : identities) {
            const auto seen = std::lower_bound(
                m_seenIncludes.begin(), m_seenIncludes.end(), path,
                [](const std::pair<std::string, FileIdentity>& entry, const std::string& key) { return entry.first < key; });
            if (seen != m_seenIncludes.end() && seen->first == path)
                identity = seen->second;
        }
    }
    m_seenIncludes = std::move(identities);
}

void ConfigWatcher::noteSideFileWritten(std::shared_ptr<const SSHConfigEngine::ForwardsStore> written, bool unchanged,
                                        std::shared_ptr<const std::string> bytes)
{
    m_sideFileForwards = written ? std::move(written) : std::make_shared<const SSHConfigEngine::ForwardsStore>();
    // A file left alone is the one the check before the save took in.
    if (!unchanged) {
        const std::string path = SSHConfigEngine::forwardsPathFor(paths().sshConfigPath);
        m_seenSideFileIdentity = bytes ? FileIdentity::ofWritten(path, *bytes) : FileIdentity::of(path);
    }
}

void ConfigWatcher::takeInSideFileIfChanged()
{
    const std::string path = SSHConfigEngine::forwardsPathFor(paths().sshConfigPath);
    if (FileIdentity::of(path) == m_seenSideFileIdentity)
        return;
    // A damaged file costs only what the store never read: what it holds
    // stands, and the file goes aside before the save can write over it.
    SSHConfigEngine::ForwardsRead read = SSHConfigEngine::readForwardsStore(path, *m_sideFileForwards);
    m_sideFileForwards = std::make_shared<const SSHConfigEngine::ForwardsStore>(std::move(read.store));
    m_seenSideFileIdentity = read.identity;
    if (read.damageNotice)
        reportSideFileNotices({*read.damageNotice});
}

bool ConfigWatcher::takeInOutsideEditBeforeSave()
{
    const FileIdentity current = ConfigFileCache::shared().identity(paths().sshConfigPath);
    if (current == m_seenConfigIdentity) {
        takeInSideFileIfChanged();
        return !m_configLoadProblem;
    }
    // Unreadable now: the save's own message says so, and the watcher reports
    // the file. One too large to be read is told here, as reading it costs nothing.
    if (current.exists && !current.readable && current.size <= SSHConfigEngine::configurationSizeLimit)
        return false;
    // Here and now, whatever reads run elsewhere: the save goes onto what this finds.
    std::shared_ptr<Reading> reading = readConfiguration(seen(false));
    takeIn(*reading, false);
    if (m_configLoadProblem)
        return false;
    m_log.appendEvent(configAlias, EventSeverity::info, "已自动重载 ~/.ssh/config", "保存前发现外部修改，已在最新内容上保存");
    return true;
}

void ConfigWatcher::reloadConfigFromDisk()
{
    if (m_readsInBackground) {
        readInBackground(false);
        return;
    }
    std::shared_ptr<Reading> reading = readConfiguration(seen(false));
    takeIn(*reading, false);
}

void ConfigWatcher::setConfigLoadProblem(std::optional<std::string> problem)
{
    if (problem == m_configLoadProblem)
        return;
    m_configLoadProblem = std::move(problem);
    emit configLoadProblemChanged();
    if (!m_configLoadProblem)
        return;
    // Said once per problem; the next change of the file tries again.
    m_log.showToast("无法读取 ~/.ssh/config，仍显示上次读取的主机: " + *m_configLoadProblem, true);
    m_log.appendEvent(configAlias, EventSeverity::warning, "无法读取 ~/.ssh/config",
                *m_configLoadProblem + "；仍显示上次读取的主机，文件可读后自动重新读取，在此之前不会保存");
}

void ConfigWatcher::reportSideFileNotices(const std::vector<std::string>& notices)
{
    if (notices.empty())
        return;
    for (const std::string& notice : notices)
        m_log.appendEvent(configAlias, EventSeverity::warning, "附属文件已损坏，已移到一旁", notice);
    // Both side files damaged at once: the second toast must not hide the first.
    std::string text = text::join(notices, "；");
    if (m_sideFileToast && m_log.toastMessage() == m_sideFileToast)
        text = *m_sideFileToast + "；" + text;
    m_sideFileToast = text;
    m_log.showToast(text, true);
}

void ConfigWatcher::showToastAfterSideFileNotice(const std::string& text, bool isError)
{
    if (m_sideFileToast && m_log.toastMessage() == m_sideFileToast)
        m_log.showToast(*m_sideFileToast + "；" + text, true);
    else
        m_log.showToast(text, isError);
}

void ConfigWatcher::removeStaleTemporaryFiles()
{
    // Left by saves that were cut short; one in progress is younger than a minute.
    SideFiles::removeStaleTemporaryFiles(paths().sshDirectory, 60);
}

} // namespace tw
