// Keeping the document in step with outside edits of ~/.ssh/config.

#include "Store/ConfigWatcher.h"

#include "Store/EventLog.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SSHConfigLoading.h"
#include "TidewatchCore/SideFiles.h"
#include "TidewatchCore/TextUtil.h"

#include <QFileSystemWatcher>
#include <QStringList>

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

// The folder itself when it exists, else the nearest one above it: its
// creation shows there.
std::string nearestExistingFolder(std::string path)
{
    while (!path.empty() && path != "/" && !isFolder(path))
        path = parentDirectory(path);
    return path.empty() ? "/" : path;
}

// Include arguments as ssh reads them from the user's file: "~/" is the home
// folder, a relative path lies in ~/.ssh.
std::string includePatternFor(const std::string& argument, const std::string& sshDirectory)
{
    if (argument == "~" || argument.rfind("~/", 0) == 0)
        return parentDirectory(sshDirectory) + argument.substr(1);
    if (!argument.empty() && argument.front() == '/')
        return argument;
    return joinPath(sshDirectory, argument);
}

} // namespace

ConfigWatcher::ConfigWatcher(const AppStoreEnvironment& environment, EventLog& log,
                             std::function<void(SSHConfigDocument)> adopt)
    : m_environment(environment), m_log(log), m_adopt(std::move(adopt))
{
}

SSHConfigDocument ConfigWatcher::loadInitial()
{
    SSHConfigEngine::DocumentLoad load = SSHConfigEngine::loadDocumentReporting(paths().sshConfigPath);
    m_sideFileForwards = std::move(load.forwards);
    m_seenConfigIdentity = load.identity;
    m_lastSeenConfigModDate = currentConfigModDate();
    m_seenIncludes = includeIdentities();
    reportSideFileNotices(load.notices);
    if (load.configProblem)
        setConfigLoadProblem(std::move(load.configProblem));
    return std::move(load.document);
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
    if (m_configDirWatcher) {
        // Cancelling closes the folder's descriptor; no event reaches us after this.
        disconnect(m_configDirWatcher, nullptr, this, nullptr);
        m_configDirWatcher->deleteLater();
    }
    StoreTask::cancel(m_configChangeDebounceTask);
}

void ConfigWatcher::armConfigWatcher()
{
    if (!m_configDirWatcher)
        return;
    QStringList wanted;
    const std::string folder = nearestExistingFolder(paths().sshDirectory);
    wanted << QString::fromStdString(folder);
    std::set<std::string> files;
    if (folder == paths().sshDirectory && pathExists(paths().sshConfigPath))
        files.insert(paths().sshConfigPath);
    for (const std::string& target : includeTargets()) {
        files.insert(target);
        // A new file matching an Include glob appears in its folder.
        const std::string targetFolder = parentDirectory(target);
        if (isFolder(targetFolder))
            wanted << QString::fromStdString(targetFolder);
    }
    // Files are watched anew each time: a watch stays with the inode, and an
    // editor's save puts a new inode at the name.
    const QStringList watchedFiles = m_configDirWatcher->files();
    if (!watchedFiles.isEmpty())
        m_configDirWatcher->removePaths(watchedFiles);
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
    for (const std::string& file : files)
        added << QString::fromStdString(file);
    if (!added.isEmpty())
        m_configDirWatcher->addPaths(added);
}

std::vector<std::string> ConfigWatcher::includeTargets() const
{
    std::vector<std::string> targets;
    const std::optional<std::string> text = readRegularFile(paths().sshConfigPath);
    if (!text)
        return targets;
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        const std::string_view line = text::trim(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const auto [key, value] = SSHConfigEngine::splitDirective(line);
        if (text::toLowerASCII(key) != "include")
            continue;
        std::vector<std::string> arguments;
        SSHConfigEngine::splitConfigWords(value, arguments);
        for (const std::string& argument : arguments) {
            const std::string pattern = includePatternFor(argument, paths().sshDirectory);
            glob_t matches{};
            if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
                for (std::size_t i = 0; i < matches.gl_pathc; ++i)
                    targets.emplace_back(matches.gl_pathv[i]);
            }
            ::globfree(&matches);
        }
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

std::vector<std::pair<std::string, FileIdentity>> ConfigWatcher::includeIdentities() const
{
    std::vector<std::pair<std::string, FileIdentity>> identities;
    for (std::string& target : includeTargets()) {
        FileIdentity identity = FileIdentity::of(target);
        identities.emplace_back(std::move(target), identity);
    }
    return identities;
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
    armConfigWatcher();
    // What the file holds, not when it was written: an edit right after our
    // own save, or one that kept size and time, is still an edit.
    if (FileIdentity::of(paths().sshConfigPath) == m_seenConfigIdentity && includeIdentities() == m_seenIncludes)
        return;
    reloadConfigFromDisk();
    if (!m_configLoadProblem)
        m_log.appendEvent(configAlias, EventSeverity::info, "已自动重载 ~/.ssh/config", "检测到外部修改，已同步最新主机配置");
}

void ConfigWatcher::noteInternalConfigSave()
{
    m_seenConfigIdentity = FileIdentity::of(paths().sshConfigPath);
    m_lastSeenConfigModDate = modificationDate(m_seenConfigIdentity);
}

bool ConfigWatcher::takeInOutsideEditBeforeSave()
{
    const FileIdentity current = FileIdentity::of(paths().sshConfigPath);
    if (current == m_seenConfigIdentity)
        return !m_configLoadProblem;
    // Unreadable now: the save's own message says so, and the watcher reports the file.
    if (current.exists && !current.readable)
        return false;
    reloadConfigFromDisk();
    if (m_configLoadProblem)
        return false;
    m_log.appendEvent(configAlias, EventSeverity::info, "已自动重载 ~/.ssh/config", "保存前发现外部修改，已在最新内容上保存");
    return true;
}

void ConfigWatcher::reloadConfigFromDisk()
{
    SSHConfigEngine::DocumentLoad load =
        SSHConfigEngine::loadDocumentReporting(paths().sshConfigPath, m_sideFileForwards);
    m_sideFileForwards = std::move(load.forwards);
    reportSideFileNotices(load.notices);
    m_seenConfigIdentity = load.identity;
    m_lastSeenConfigModDate = modificationDate(load.identity);
    m_seenIncludes = includeIdentities();
    if (load.configProblem) {
        // The hosts read last stay, with their tunnels: an unreadable file is
        // no reason to forget what the user configured.
        setConfigLoadProblem(std::move(load.configProblem));
        return;
    }
    setConfigLoadProblem(std::nullopt);
    m_adopt(std::move(load.document));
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

void ConfigWatcher::removeStaleTemporaryFiles()
{
    // Left by saves that were cut short; one in progress is younger than a minute.
    SideFiles::removeStaleTemporaryFiles(paths().sshDirectory, 60);
}

} // namespace tw
