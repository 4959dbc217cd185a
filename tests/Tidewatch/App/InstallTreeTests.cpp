// `cmake --install` as a user runs it, into a prefix of the test's own: the
// program, its desktop entry and its icon land where the desktop looks for
// them, the entry passes the desktop's validator and describes the program
// as it really runs (its window class, its desktop file name, its icon), and
// the installed program starts.

#include "App/ApplicationIdentity.h"
#include "Common/DesktopIdentity.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/VirtualDisplay.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace tw::test {
namespace {

using namespace std::chrono_literals;

const std::string desktopId = DesktopIdentity::desktopId;
const std::string entryPath = "share/applications/" + desktopId + ".desktop";
const std::string iconPath = "share/icons/hicolor/scalable/apps/" + desktopId + ".svg";

QGuiApplication& guiApplication()
{
    static int argc = 1;
    static char name[] = "tidewatch-install-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return *app;
}

// The build tree installed as `cmake --install build --prefix DIR` installs
// it. Only the program's own component: a whole install also rewrites the
// build tree's install_manifest.txt, which a user's own install needs to be
// removed again.
class InstalledTree {
public:
    InstalledTree()
    {
        CommandOptions options;
        options.timeoutSeconds = 120;
        m_result = runCommand(
            {TIDEWATCH_CMAKE, "--install", TIDEWATCH_BUILD_TREE, "--prefix", m_prefix.path(), "--component", "desktop"},
            options);
    }

    const CommandResult& result() const { return m_result; }
    std::string file(const std::string& relative) const { return m_prefix.file(relative); }
    std::string read(const std::string& relative) const { return readFile(file(relative)).value_or(""); }

    // Every file under the prefix, relative to it.
    std::set<std::string> files() const
    {
        std::set<std::string> found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(m_prefix.path())) {
            if (!item.is_directory())
                found.insert(std::filesystem::relative(item.path(), m_prefix.path()).string());
        }
        return found;
    }

private:
    TempDir m_prefix{"tidewatch-prefix"};
    CommandResult m_result;
};

// The keys of the entry's [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (inGroup && equals != std::string::npos && line.front() != '#')
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// desktop-file-validate's verdict on the entry at path. Debian 12's validator
// knows the format up to version 1.4, where SingleMainWindow (from 1.5) reads
// as an unknown key: with such a validator that one line is checked by the
// caller and the rest is validated without it.
CommandResult validateEntry(const std::string& path, const TempDir& scratch)
{
    const CommandResult help = runCommand({"desktop-file-validate", "--help"});
    if (help.standardOutput.find("specification 1.4") == std::string::npos)
        return runCommand({"desktop-file-validate", path});
    std::istringstream lines(readFile(path).value_or(""));
    std::string kept;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("SingleMainWindow=", 0) != 0)
            kept += line + "\n";
    }
    const std::string copy = scratch.file(std::filesystem::path(path).filename().string());
    scratch.write(std::filesystem::path(path).filename().string(), kept);
    return runCommand({"desktop-file-validate", copy});
}

// Whether the picture has any pixel that is not fully transparent.
bool drawsSomething(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return true;
    return false;
}

TEST(InstallTreeTest, PutsTheProgramItsEntryAndItsIconWhereTheDesktopLooks)
{
    guiApplication();
    const InstalledTree tree;
    ASSERT_TRUE(tree.result().succeeded()) << tree.result().describe();
    EXPECT_EQ(tree.files(), (std::set<std::string>{"bin/tidewatch", entryPath, iconPath}));
    EXPECT_EQ(::access(tree.file("bin/tidewatch").c_str(), X_OK), 0);

    // The entry: valid, and what it says is what is installed and what the program says of itself.
    TempDir scratch;
    const CommandResult validation = validateEntry(tree.file(entryPath), scratch);
    EXPECT_TRUE(validation.succeeded() && validation.standardOutput.empty() && validation.standardError.empty())
        << validation.describe();
    auto entry = desktopEntry(tree.read(entryPath));
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], "Tidewatch");
    EXPECT_FALSE(entry["Comment"].empty());
    EXPECT_EQ(entry["Exec"], "tidewatch");
    EXPECT_TRUE(pathExists(tree.file("bin/" + entry["Exec"])));
    EXPECT_EQ(entry["Icon"], desktopId);
    EXPECT_EQ(entry["Categories"], "Network;RemoteAccess;");
    EXPECT_EQ(entry["SingleMainWindow"], "true");

    presentApplicationIdentity();
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString() + ".desktop",
              std::filesystem::path(entryPath).filename().string());
    // Qt names the window class after the application.
    EXPECT_EQ(entry["StartupWMClass"], QGuiApplication::applicationName().toStdString());

    // The window icon is the installed icon, and both draw at every size a taskbar asks for.
    QFile builtIn(QString::fromLatin1(DesktopIdentity::iconResource));
    ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));
    EXPECT_EQ(builtIn.readAll().toStdString(), tree.read(iconPath));
    const QIcon installed(QString::fromStdString(tree.file(iconPath)));
    for (int size : {16, 32, 48, 128}) {
        SCOPED_TRACE(size);
        const QImage window = QGuiApplication::windowIcon().pixmap(size, size).toImage();
        EXPECT_TRUE(window.size() == QSize(size, size));
        EXPECT_TRUE(drawsSomething(window));
        EXPECT_TRUE(installed.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32) ==
                    window.convertToFormat(QImage::Format_ARGB32));
    }
}

TEST(InstallTreeTest, TheInstalledProgramRendersItsSnapshots)
{
    const InstalledTree tree;
    ASSERT_TRUE(tree.result().succeeded()) << tree.result().describe();
    TempHome home;
    const std::string runtime = home.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string folder = home.file("pictures");

    CommandOptions options;
    options.timeoutSeconds = 120;
    options.extraEnvironment = {{"XDG_RUNTIME_DIR", runtime}, {"QT_QPA_PLATFORM", "offscreen"}};
    const CommandResult run = runCommand({tree.file("bin/tidewatch"), "--render-snapshots", folder}, options);
    ASSERT_TRUE(run.succeeded()) << run.describe();
    EXPECT_EQ(run.standardOutput, "Rendered 7 snapshots into " + folder + "\n");
    const std::vector<std::string> pictures = folderEntries(folder);
    ASSERT_EQ(pictures.size(), 7u);
    for (const std::string& name : pictures)
        EXPECT_FALSE(QImage(QString::fromStdString(folder + "/" + name)).isNull()) << name;
}

// The cardinals of a window's _NET_WM_ICON as pictures by size (width, height,
// then width × height ARGB pixels, for each size in turn).
std::map<int, QImage> windowIcons(const std::string& display, const std::string& window)
{
    const CommandResult read = runCommand({"xprop", "-display", display, "-id", window, "-notype", "-f", "_NET_WM_ICON",
                                           "32c", " = $0+", "_NET_WM_ICON"});
    std::map<int, QImage> icons;
    const std::string& text = read.standardOutput;
    const auto equals = text.find('=');
    if (!read.succeeded() || equals == std::string::npos)
        return icons;
    std::vector<quint32> values;
    std::istringstream numbers(text.substr(equals + 1));
    std::string number;
    while (std::getline(numbers, number, ','))
        values.push_back(static_cast<quint32>(std::stoul(number)));
    for (std::size_t at = 0; at + 2 <= values.size();) {
        const int width = static_cast<int>(values[at]);
        const int height = static_cast<int>(values[at + 1]);
        at += 2;
        if (width <= 0 || width != height || at + std::size_t(width) * std::size_t(height) > values.size())
            break;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, values[at++]);
        icons[width] = image;
    }
    return icons;
}

TEST(InstallTreeTest, TheInstalledProgramsWindowIsTheOneItsEntryNames)
{
    guiApplication();
    const InstalledTree tree;
    ASSERT_TRUE(tree.result().succeeded()) << tree.result().describe();
    const auto entry = desktopEntry(tree.read(entryPath));
    TempHome home;
    const std::string runtime = home.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning());

    CommandOptions options;
    options.timeoutSeconds = 120;
    options.extraEnvironment = {{"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    BackgroundCommand program({tree.file("bin/tidewatch")}, options);
    ASSERT_TRUE(program.launched()) << program.launchError();
    std::string window;
    ASSERT_TRUE(waitUntil([&] {
        window = display.mainWindow();
        return !window.empty() || program.hasExited();
    }, 60s)) << program.standardError();
    ASSERT_FALSE(window.empty()) << program.standardError();

    // The class a launcher matches the window to its entry by.
    const CommandResult wmClass =
        runCommand({"xprop", "-display", display.name(), "-id", window, "-notype", "WM_CLASS"});
    EXPECT_EQ(wmClass.standardOutput, "WM_CLASS = \"tidewatch\", \"" + entry.at("StartupWMClass") + "\"\n")
        << wmClass.describe();
    // The icon the taskbar and the window switcher draw: the program's own, at the usual sizes.
    const std::map<int, QImage> icons = windowIcons(display.name(), window);
    for (int size : {16, 32, 64, 128}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(icons.count(size), 1u);
        EXPECT_TRUE(icons.at(size) ==
                    applicationIcon().pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32));
    }

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(program.waitForExit(60)) << program.standardError();
    EXPECT_EQ(program.exitCode(), 0) << program.standardError();
}

} // namespace
} // namespace tw::test
