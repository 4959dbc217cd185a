#pragma once

// Keeps the store's document in step with ~/.ssh/config on disk: reads it,
// watches it (and every file ssh reads through its Include lines, however
// deep, and the folders new ones would appear in) for outside edits,
// tells the store's own saves from those, and says once when it cannot be
// read. What it reads goes to the store through the adopt callback, which
// keeps ids, tunnels and the selection with their hosts.

#include "Store/AppStoreEnvironment.h"
#include "Store/StoreTask.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Files/FileIdentity.h"
#include "TidewatchCore/Model/Models.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QFileSystemWatcher;

namespace tw {

class SSHConfigResolver;

class EventLog;

class ConfigWatcher : public QObject {
    Q_OBJECT

public:
    // environment belongs to the store; log reports; adopt takes in a
    // document read again.
    ConfigWatcher(const AppStoreEnvironment& environment, EventLog& log,
                  std::function<void(SSHConfigDocument)> adopt);
    ~ConfigWatcher() override;

    // The first read at start-up: the document as read (empty when it cannot
    // be), which becomes what outside edits are measured against.
    SSHConfigDocument loadInitial();
    // The same read off the main thread: the document reaches adopt once
    // it is read. Until then the store holds no hosts.
    void loadInitialInBackground();
    // Whether outside edits are read off the main thread (the interactive
    // program's store), rather than within the call that finds them.
    void setReadsInBackground(bool inBackground) { m_readsInBackground = inBackground; }
    // A read off the main thread is under way.
    bool isReading() const { return m_readInFlight; }
    // Watching starts; stop ends it, and no event arrives after.
    void start();
    void stop();

    // Re-reads ~/.ssh/config. A file that cannot be read keeps the hosts
    // shown and says why once; else the document goes to adopt. Off the
    // main thread when reads are, and then done by the time adopt is called.
    void reloadConfigFromDisk();
    // Every successful save of ~/.ssh/config by the store itself calls this, so
    // the watcher does not take the save for an outside edit. written is the
    // text the save wrote, when the caller has it, and read what ssh makes of
    // it, when the save read it (or still reads it, on a thread of its own):
    // taken while the file still holds written.
    void noteInternalConfigSave(std::shared_ptr<const std::string> written = nullptr,
                                ResolverReading read = {});
    // The configuration's text as last read or written by the store (none
    // while it cannot be read), and what ssh makes of it with the files it
    // includes as they were then, for the store to reuse: resolverFor gives
    // it only for that very text.
    const std::shared_ptr<const std::string>& configText() const { return m_configText; }
    std::shared_ptr<const SSHConfigResolver> resolverFor(const std::shared_ptr<const std::string>& text) const
    {
        return text && text == m_configText ? m_configResolver : nullptr;
    }
    // The forward side file as last taken in or written, for every host, also
    // those the configuration does not hold right now. A save keeps what it
    // has not been told to drop; a read of a damaged file keeps what it holds.
    const SSHConfigEngine::ForwardsStore& sideFileForwards() const { return *m_sideFileForwards; }
    // unchanged: the save left the file alone, as it already held them.
    // bytes: what the save wrote there, when it tells.
    void noteSideFileWritten(std::shared_ptr<const SSHConfigEngine::ForwardsStore> written, bool unchanged = false,
                             std::shared_ptr<const std::string> bytes = nullptr);
    // Before a save: when the file no longer holds what was read, reads it
    // again (the hosts keep their ids); else, when the side file changed
    // since it was last taken in or written, reads that again, so a damaged
    // one is set aside and told before the save writes over it. False when
    // the configuration can no longer be read.
    bool takeInOutsideEditBeforeSave();

    // Whether the last read found a file the configuration includes changed,
    // added or gone since the read before it.
    bool includedFilesChangedAtLastRead() const { return m_includedFilesChanged; }
    // Why ~/.ssh/config could not be read at the last try; none once it reads again.
    const std::optional<std::string>& configLoadProblem() const { return m_configLoadProblem; }
    // A side file found damaged and moved aside: an event each, and an error
    // toast that also still says the notices of one shown a moment before.
    void reportSideFileNotices(const std::vector<std::string>& notices);
    // Shows text as the toast; a side-file notice still on screen (one the
    // save reporting here brought up) stays readable in front of it.
    void showToastAfterSideFileNotice(const std::string& text, bool isError);
    void removeStaleTemporaryFiles();

signals:
    void configLoadProblemChanged();

private:
    friend struct AppStoreTestAccess;

    const StorePaths& paths() const { return m_environment.paths; }
    const AppStoreTimings& timings() const { return m_environment.timings; }

    // Watches ~/.ssh (or, until it exists, the nearest folder above it), the
    // configuration file and every file the Include patterns match, each by
    // its current inode (a replaced file is watched afresh), and the folders
    // where a new match would appear.
    void armConfigWatcher();
    // What to watch, found on any thread (globbing thousands of included
    // files and looking at each is no work for the main thread), and the
    // watches set to it.
    struct WatchPlan {
        std::vector<std::string> folders;
        // Sorted by path.
        std::vector<std::pair<std::string, ino_t>> files;
    };
    static WatchPlan watchPlan(const StorePaths& paths, const std::vector<std::string>& includePatterns);
    void applyWatchPlan(const WatchPlan& plan);
    // Sets the file watches a plan left to do. Reading in the background,
    // a few hundred at a time, one step per turn of the event loop, so that
    // thousands of them never hold the window; then, when a reading asked
    // for it, a check for what changed before they were all in place.
    void continueWatching();
    // The file watches to add (true) or end (false), in order.
    std::vector<std::pair<QString, bool>> m_watchChanges;
    std::size_t m_watchChangesDone = 0;
    bool m_watchStepPosted = false;
    bool m_checkOnceWatched = false;
    std::optional<Date> currentConfigModDate() const;
    void scheduleConfigReloadCheck();
    void checkExternalConfigChange();
    // Reads the Include patterns ssh meets in the configuration's text, at
    // any depth, watches what they match and takes in the matches'
    // identities. With keep, a file already known keeps the identity it had
    // when it was last taken in, so an edit of it that no check has seen yet
    // still counts.
    // read: a reading of the text the watcher holds now, made already.
    enum class KnownIncludes { retake, keep };
    void followIncludes(KnownIncludes known, std::shared_ptr<const SSHConfigResolver> read = nullptr);
    void takeInSideFileIfChanged();

    // What one reading of the configuration found; made on any thread.
    struct Reading;
    // What a reading needs to know of what was read before.
    struct Seen {
        StorePaths paths;
        std::string configPath;
        std::shared_ptr<const SSHConfigEngine::ForwardsStore> sideFileForwards;
        FileIdentity configIdentity;
        std::vector<std::string> includePatterns;
        std::vector<std::pair<std::string, FileIdentity>> includes;
        // Read what the configuration includes even when nothing changed.
        bool always = false;
        // Only a check: when neither the file nor what it includes changed,
        // nothing is read and nothing taken in.
        bool checkOnly = false;
    };
    Seen seen(bool always) const;
    static std::shared_ptr<Reading> readConfiguration(const Seen& seen);
    // Takes in a reading; announce logs the outside edit once it is in.
    void takeIn(Reading& reading, bool announce);
    // Starts a reading off the main thread, or marks one to follow the
    // reading under way.
    void readInBackground(bool announce, bool always = false, bool checkOnly = false);
    // Each reading taken in and each own save counts one on: a reading
    // begun before either is older than what the store holds.
    std::uint64_t m_generation = 0;
    bool m_readsInBackground = false;
    bool m_readInFlight = false;
    bool m_readAgain = false;
    bool m_announceAgain = false;
    std::shared_ptr<class ReplyChannel> m_replyChannel;
    // The files the Include patterns match now, as ssh globs them.
    std::vector<std::string> includeTargets() const;
    std::vector<std::pair<std::string, FileIdentity>> includeIdentities() const;
    void setConfigLoadProblem(std::optional<std::string> problem);

    const AppStoreEnvironment& m_environment;
    EventLog& m_log;
    std::function<void(SSHConfigDocument)> m_adopt;
    QPointer<QFileSystemWatcher> m_configDirWatcher;
    // The files watched now, by the inode each watch follows.
    std::vector<std::pair<std::string, ino_t>> m_watchedFiles;
    std::optional<Date> m_lastSeenConfigModDate;
    // The configuration as last read or written by the store, and the files
    // its Include patterns matched then (sorted by path).
    FileIdentity m_seenConfigIdentity;
    std::shared_ptr<const std::string> m_configText;
    std::shared_ptr<const SSHConfigResolver> m_configResolver;
    std::vector<std::string> m_includePatterns;
    std::vector<std::pair<std::string, FileIdentity>> m_seenIncludes;
    bool m_includedFilesChanged = false;
    std::optional<std::string> m_configLoadProblem;
    QPointer<StoreTask> m_configChangeDebounceTask;
    // Shared with the save that wrote it: a big store is never copied.
    std::shared_ptr<const SSHConfigEngine::ForwardsStore> m_sideFileForwards =
        std::make_shared<const SSHConfigEngine::ForwardsStore>();
    FileIdentity m_seenSideFileIdentity;
    // The side-file toast last shown; while it is on screen a new notice joins it.
    std::optional<std::string> m_sideFileToast;
};

} // namespace tw
