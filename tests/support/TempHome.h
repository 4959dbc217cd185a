#pragma once

// Temporary folders for tests. TempHome also points HOME and the XDG folders at
// itself so nothing a test runs can reach the real ~/.ssh or settings.
//
// Both change process-wide state (the folder tree, and for TempHome the
// environment): create them before the test starts threads.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// Writes content to path (creating parent folders) and sets its mode.
// Fails the current test and returns false on error.
bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// The whole file, or none when it can't be read.
std::optional<std::string> readFile(const std::string& path);
bool pathExists(const std::string& path);
// The permission bits of path, or -1 when it doesn't exist.
int fileMode(const std::string& path);
// mkdir -p with the given mode for every folder it creates.
bool makeDirectories(const std::string& path, mode_t mode = 0700);
// rm -rf; never follows symbolic links out of the tree.
void removeTree(const std::string& path);
// The names in a folder (no "." or ".."), sorted; empty when it can't be read.
std::vector<std::string> folderEntries(const std::string& path);

// A fresh 0700 folder under $TMPDIR (when short) or /tmp, removed with all its
// contents at destruction. Set TIDEWATCH_KEEP_TEMP=1 to keep it for a post-mortem.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tidewatch-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;
    bool write(const std::string& relative, const std::string& content, mode_t mode = 0600) const;
    std::optional<std::string> read(const std::string& relative) const;

private:
    std::string m_path;
};

// A temporary HOME for the test's life: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME point into it, with an empty ~/.ssh (0700). The previous values
// come back at destruction.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return m_dir.path(); }
    std::string sshDir() const { return m_dir.file(".ssh"); }
    std::string sshConfigPath() const { return m_dir.file(".ssh/config"); }
    // Paths and files relative to the home folder (".ssh/config", ".config/x.json").
    std::string file(const std::string& relative) const { return m_dir.file(relative); }
    bool write(const std::string& relative, const std::string& content, mode_t mode = 0600) const
    {
        return m_dir.write(relative, content, mode);
    }
    std::optional<std::string> read(const std::string& relative) const { return m_dir.read(relative); }

private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> value;
    };
    TempDir m_dir;
    SavedVariable m_saved[4];
};

} // namespace tw::test
