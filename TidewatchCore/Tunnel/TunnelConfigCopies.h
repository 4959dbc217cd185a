#pragma once

// The private copies of the configuration a tunnel's ssh reads: the user's
// file and every file it includes, each with its forward lines commented out
// and its Include lines pointed at the copies, so that the tunnel carries
// exactly the rules its flags name. Each launch writes them into a 0700
// folder of its own, named for the run of the program that made it, so that
// a later start can tell and remove what a killed or crashed run left.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::TunnelConfigCopies {

// The configuration text with every LocalForward, RemoteForward and
// DynamicForward line commented out; line numbers stay as they were.
// includeLine, when given, gets each Include line (its indentation and its
// arguments as ssh splits them) and returns the line to write instead.
using IncludeRewriter =
    std::function<std::string(std::string_view indentation, const std::vector<std::string>& arguments)>;
std::string withoutForwardDirectives(std::string_view configText, const IncludeRewriter& includeLine = {});
// The words of a directive's value as ssh splits them: blanks separate,
// quotes group, a backslash escapes a quote, a backslash or a blank, "#" starts a comment.
std::vector<std::string> configArguments(std::string_view value);
// The glob pattern ssh reads for one Include argument of the user's file:
// "~" is the home folder, a relative path lies in home/.ssh.
std::string includePattern(const std::string& argument, const std::string& home);

// Where the folders of copies go: chosen, else the per-user runtime folder
// where there is one (memory-backed, private), else the temporary folder.
std::string privateCopyBase(const std::string& chosen);
// A fresh 0700 folder for one launch's copies; none with error set.
std::optional<std::string> makePrivateDirectory(const std::string& base, std::string* error);
// Removes a folder of copies and what it holds; nothing in it is followed.
void removePrivateCopy(const std::string& directory);
// The copies a run left when it was killed or crashed: this user's own
// folders (no link followed) that no live process of this user reads, of a
// run that no longer runs (or, unnamed, not just written).
void removeStaleCopies(const std::string& base);

// Forward-free copies of the user's file and of every file it includes, each
// Include pointed at the copies, so that no forward line anywhere reaches ssh.
class ForwardFreeCopies {
public:
    ForwardFreeCopies(std::string directory, std::string home);

    // The copy of the main file; false with error set.
    bool copyMain(const std::string& text, std::string* error);
    void setMainOriginal(std::string path) { m_mainOriginal = std::move(path); }
    const std::vector<std::pair<std::string, std::string>>& copies() const { return m_copies; }

private:
    std::string rewrite(const std::string& text, int depth);
    // The file ssh is to read in place of original.
    std::string copyOf(const std::string& original, int depth);

    std::string m_directory;
    std::string m_home;
    std::string m_mainOriginal;
    std::map<std::string, std::string> m_byOriginal;
    std::vector<std::pair<std::string, std::string>> m_copies;
    std::string m_error;
    bool m_failed = false;
};

// One launch's private folder and what ssh is to read in it.
struct LaunchCopies {
    std::string directory;     // removed once the tunnel's process is reaped
    std::string sshConfigPath; // the copy of the user's file
    std::string sshReads;      // the file ssh is pointed at: the BackgroundConfig file beside the copy, or the copy
    // Each private file and the user's file it stands for.
    std::vector<std::pair<std::string, std::string>> copies;
};
// Reads configPath and writes its copies, and the file ssh is to read, into a
// fresh folder under base ("~" in an Include is home); none with error set,
// nothing left behind.
std::optional<LaunchCopies> writeForLaunch(const std::string& base, const std::string& home,
                                           const std::string& configPath, std::string* error);

} // namespace tw::TunnelConfigCopies
