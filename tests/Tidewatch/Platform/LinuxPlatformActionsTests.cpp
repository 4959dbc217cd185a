// The Linux desktop layer against stand-ins for the desktop: a private D-Bus
// daemon with a notification service of our own, stand-in terminal
// emulators and URL openers, and the offscreen platform's clipboard.

#include "Platform/LinuxPlatformActions.h"

#include "EventLoopWait.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusContext>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <optional>

using namespace tw;
using namespace tw::test;

namespace {

// Every test that needs an event loop, a clipboard or D-Bus calls this first. Only the first call
// constructs the QGuiApplication; later calls return that same object, and it is never destroyed.
QGuiApplication& guiApplication()
{
    // Static because QGuiApplication keeps a reference to argc, so argc has to outlive the
    // application.
    static int argc = 1;
    // A writable array because argv is a char* array; a string literal would be const.
    static char name[] = "tidewatch-platform-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return *app;
}

// A folder of stand-in programs, the only place the layer looks.
struct Programs {
    TempDir dir;

    std::string bin() const { return dir.file("bin"); }
    void add(const std::string& name, const std::string& body) const
    {
        // Mode 0755 makes the script executable. A fatal ASSERT inside a void helper returns from
        // the helper only, not from the calling test.
        ASSERT_TRUE(dir.write("bin/" + name, "#!/bin/sh\n" + body, 0755));
    }
    // A program that writes its arguments, one a line, to <name>.args.
    void addRecorder(const std::string& name, const std::string& then = "exit 0\n") const
    {
        // printf '%s\n' "$@" overwrites <name>.args with one argument per line, then the shell
        // runs `then`. For example, addRecorder("kitty", "exec \"$1\"\n") records its arguments
        // and then runs the first one.
        add(name, "printf '%s\\n' \"$@\" > '" + dir.file(name + ".args") + "'\n" + then);
    }
    std::vector<std::string> argumentsOf(const std::string& name) const
    {
        // A missing file gives an empty vector, so "not run yet" reads the same as "ran with no
        // arguments".
        const auto text = dir.read(name + ".args");
        if (!text)
            return {};
        auto lines = text::lines(*text);
        // The final newline that printf writes can leave an empty last line, which is dropped
        // here. So "a\nb\n" gives {"a","b"}.
        if (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }
};

// The stand-ins here end on their own, and their exit decides, however slowly a
// busy machine starts them; a stand-in that keeps running comes with a short
// grace of its own.
constexpr double programsEndGrace = 60;
constexpr double keepsRunningGrace = 0.3;

// The default terminal is an engaged empty string, not nullopt. The chooser test shows both fall
// through to the common emulators. One grace value is used for both the terminal and the URL
// opener.
LinuxPlatformActions::Options optionsFor(const Programs& programs, std::optional<std::string> terminal = std::string(),
                                         double grace = programsEndGrace)
{
    LinuxPlatformActions::Options options;
    options.searchPath = programs.bin();
    options.terminalPreference = std::move(terminal);
    options.terminalGraceSeconds = grace;
    options.urlOpenerGraceSeconds = grace;
    return options;
}

// Opens a terminal and waits for the answer, which must not come synchronously.
std::optional<PlatformActionResult> openTerminal(LinuxPlatformActions& platform, const std::string& script)
{
    std::optional<PlatformActionResult> outcome;
    // The completion captures outcome by reference. That is sound only because this function keeps
    // spinning until the answer arrives or two minutes pass.
    platform.openInTerminal(QString::fromStdString(script), [&](const PlatformActionResult& result) {
        // Catches a second call of the completion.
        EXPECT_FALSE(outcome.has_value()) << "the completion came twice";
        outcome = result;
    });
    // Checked right after openInTerminal returns, so a completion that ran synchronously fails
    // here.
    EXPECT_FALSE(outcome.has_value()) << "the completion came before the call returned";
    // 120000 ms is two minutes, longer than the 60 s programsEndGrace. The return value is ignored
    // because callers test outcome itself.
    spinUntil([&] { return outcome.has_value(); }, 120000);
    // Keeps the loop running a little after the first answer, so that a second completion would
    // hit the check above.
    spinFor(50);
    return outcome;
}

} // namespace

// --- Terminal ----------------------------------------------------------------------

TEST(LinuxPlatformActions, EachEmulatorGetsTheScriptAsItsOneCommand)
{
    // Pairs of program and expected arguments for the script "/s". A full path gets the arguments
    // of its base name, as the x-terminal-emulator and wezterm rows show. An unknown name gets
    // "-e", like xterm.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/usr/bin/x-terminal-emulator", {"-e", "/s"}},
        {"gnome-terminal", {"--", "/s"}},
        {"konsole", {"-e", "/s"}},
        {"xfce4-terminal", {"-x", "/s"}},
        {"mate-terminal", {"-x", "/s"}},
        {"terminator", {"-x", "/s"}},
        {"kitty", {"/s"}},
        {"foot", {"/s"}},
        {"/opt/wezterm/wezterm", {"start", "--", "/s"}},
        {"alacritty", {"-e", "/s"}},
        {"xterm", {"-e", "/s"}},
        {"my-own-terminal", {"-e", "/s"}},
    };
    // Streaming the program name makes any failure name its row.
    for (const auto& [program, expected] : cases)
        EXPECT_EQ(LinuxPlatformActions::terminalArguments(program, "/s"), expected) << program;
}

TEST(LinuxPlatformActions, ChoosesXTerminalEmulatorThenTerminalThenACommonEmulator)
{
    Programs programs;
    programs.add("xterm", "");
    programs.add("konsole", "");
    programs.add("my-term", "");
    programs.add("x-terminal-emulator", "");
    // Mode 0644: gnome-terminal exists but is not executable, so the chooser has to skip it.
    ASSERT_TRUE(programs.dir.write("bin/gnome-terminal", "#!/bin/sh\n", 0644)); // not executable

    const auto choose = [&](std::optional<std::string> preference) {
        return LinuxPlatformActions::chooseTerminal("/s", programs.bin(), preference);
    };
    ASSERT_TRUE(choose(std::string("my-term")));
    // x-terminal-emulator wins even when the preferred my-term is installed.
    EXPECT_EQ(choose(std::string("my-term"))->executable, programs.bin() + "/x-terminal-emulator");

    // Once x-terminal-emulator is removed, the preference decides.
    ASSERT_EQ(unlink((programs.bin() + "/x-terminal-emulator").c_str()), 0);
    EXPECT_EQ(choose(std::string("my-term"))->executable, programs.bin() + "/my-term");
    // $TERMINAL may name the program by its path; a known one keeps its own arguments.
    const auto byPath = choose(programs.bin() + "/xterm");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->executable, programs.bin() + "/xterm");
    EXPECT_EQ(byPath->arguments, (std::vector<std::string>{"-e", "/s"}));
    // Not set, empty or not there: the common emulators in their order
    // (konsole comes before xterm; gnome-terminal here cannot run).
    for (const auto& preference : {std::optional<std::string>(), std::optional<std::string>(""),
                                   std::optional<std::string>("not-installed")})
        EXPECT_EQ(choose(preference)->executable, programs.bin() + "/konsole");

    // A folder where nothing was added has no terminal to offer, so the result is nullopt rather
    // than a guess.
    Programs empty;
    EXPECT_EQ(LinuxPlatformActions::chooseTerminal("/s", empty.bin(), std::string("my-term")), std::nullopt);
}

TEST(LinuxPlatformActions, RunsTheScriptInTheChosenTerminal)
{
    // The process launch and its completion go through the Qt event loop, which needs the
    // application object.
    guiApplication();
    Programs programs;
    // kitty takes the command as it is.
    programs.addRecorder("kitty", "exec \"$1\"\n");
    // The launcher stands for the script. Mode 0700 lets the recording kitty exec it, and its
    // "ran" file proves that the script itself ran.
    ASSERT_TRUE(programs.dir.write("launcher", "#!/bin/sh\necho ran > '" + programs.dir.file("ran") + "'\n", 0700));

    LinuxPlatformActions platform(optionsFor(programs));
    const auto outcome = openTerminal(platform, programs.dir.file("launcher"));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded) << outcome->errorDescription.toStdString();
    EXPECT_EQ(programs.argumentsOf("kitty"), (std::vector<std::string>{programs.dir.file("launcher")}));
    EXPECT_TRUE(waitUntil([&] { return pathExists(programs.dir.file("ran")); }, std::chrono::seconds(5)));
}

TEST(LinuxPlatformActions, ATerminalThatKeepsRunningCountsAsOpened)
{
    guiApplication();
    Programs programs;
    // The emulator outlives the 0.3 s grace by about 3 s, so the outcome has to come from the
    // grace ending, not from an exit.
    programs.add("x-terminal-emulator", "exec sleep 3 >/dev/null 2>&1\n");
    LinuxPlatformActions platform(optionsFor(programs, std::string(), keepsRunningGrace));
    const auto outcome = openTerminal(platform, "/s");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded);
}

TEST(LinuxPlatformActions, NoTerminalOrAFailingOneIsAFailure)
{
    guiApplication();
    {
        Programs programs;
        // An empty bin and a preference that is not installed mean nothing is found. The error has
        // to name x-terminal-emulator, the first one looked for.
        LinuxPlatformActions platform(optionsFor(programs, std::string("not-installed")));
        const auto outcome = openTerminal(platform, "/s");
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_TRUE(outcome->errorDescription.contains(QStringLiteral("x-terminal-emulator")))
            << outcome->errorDescription.toStdString();
    }
    {
        Programs programs;
        // Simulates an emulator that starts but exits with code 2. The description has to carry
        // both its name and that code.
        programs.add("xterm", "echo 'xterm: cannot open display' >&2\nexit 2\n");
        LinuxPlatformActions platform(optionsFor(programs));
        const auto outcome = openTerminal(platform, "/s");
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_TRUE(outcome->errorDescription.contains(QStringLiteral("xterm")));
        EXPECT_TRUE(outcome->errorDescription.contains(QStringLiteral("2")));
    }
    {
        // Found, but it cannot be started (a script without an interpreter).
        Programs programs;
        // Mode 0755 with an interpreter that does not exist: the file is found, but starting it
        // fails.
        ASSERT_TRUE(programs.dir.write("bin/xterm", "#!/nonexistent/interpreter\n", 0755));
        LinuxPlatformActions platform(optionsFor(programs));
        const auto outcome = openTerminal(platform, "/s");
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_FALSE(outcome->errorDescription.isEmpty());
    }
}

// The layer is destroyed while xterm is still sleeping. The 800 ms spin goes well past the 0.3 s
// grace and the process start, so a completion that still ran would set called.
TEST(LinuxPlatformActions, ACompletionAfterTheLayerIsGoneIsDropped)
{
    guiApplication();
    Programs programs;
    programs.add("xterm", "exec sleep 2 >/dev/null 2>&1\n");
    bool called = false;
    {
        LinuxPlatformActions platform(optionsFor(programs, std::string(), keepsRunningGrace));
        platform.openInTerminal(QStringLiteral("/s"), [&](const PlatformActionResult&) { called = true; });
    }
    spinFor(800);
    EXPECT_FALSE(called);
}

// --- URLs ------------------------------------------------------------------------------

TEST(LinuxPlatformActions, OpenUrlGoesThroughXdgOpenWhoseResultDecides)
{
    guiApplication();
    // A row without a grace of its own waits for the opener to exit, with up to 60 s.
    struct Case {
        const char* behaviour;
        bool expected;
        double grace = programsEndGrace;
    };
    // The exit code decides the result, except in the last row: an opener still running when the
    // 0.3 s grace ends counts as success.
    const Case cases[] = {
        {"exit 0\n", true},
        {"exit 3\n", false}, // no handler for the scheme
        {"exit 4\n", false}, // the handler failed
        {"exec sleep 3 >/dev/null 2>&1\n", true, keepsRunningGrace}, // it waits for the application it started
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Programs programs;
        programs.addRecorder("xdg-open", c.behaviour);
        LinuxPlatformActions platform(optionsFor(programs, std::string(), c.grace));
        // The %20 escape has to reach xdg-open unchanged, as the expected recorded argument below
        // shows.
        const QUrl url(QStringLiteral("vscode://vscode-remote/ssh-remote+a%20b/home/me"));
        EXPECT_EQ(platform.openUrl(url), c.expected);
        // The one still running may not have written its arguments yet.
        EXPECT_TRUE(waitUntil([&] { return !programs.argumentsOf("xdg-open").empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(programs.argumentsOf("xdg-open"),
                  (std::vector<std::string>{"vscode://vscode-remote/ssh-remote+a%20b/home/me"}));
    }
}

// openUrlText passes the caller's text through without building a QUrl.
TEST(LinuxPlatformActions, AUrlTextGoesToXdgOpenAsItIs)
{
    guiApplication();
    Programs programs;
    programs.addRecorder("xdg-open");
    LinuxPlatformActions platform(optionsFor(programs));
    // QUrl cannot hold this one; the desktop's handler gets it byte for byte.
    EXPECT_TRUE(platform.openUrlText(QStringLiteral("rdp://full%20address=s:pc.lan:3389")));
    EXPECT_EQ(programs.argumentsOf("xdg-open"), (std::vector<std::string>{"rdp://full%20address=s:pc.lan:3389"}));
    // Removing the record means its absence at the end proves that neither refused text ran
    // xdg-open.
    ASSERT_EQ(unlink(programs.dir.file("xdg-open.args").c_str()), 0);
    // Text containing a space is refused.
    EXPECT_FALSE(platform.openUrlText(QStringLiteral("rdp://full address=s:pc.lan:3389")));
    // Text that begins with "--" is refused, so xdg-open never sees it as an option.
    EXPECT_FALSE(platform.openUrlText(QStringLiteral("--help")));
    EXPECT_FALSE(pathExists(programs.dir.file("xdg-open.args")));
}

// Each refusal must happen before a process is spawned; the missing .args file is the proof.
TEST(LinuxPlatformActions, AnUnusableUrlIsRefusedWithoutRunningAnything)
{
    guiApplication();
    Programs programs;
    programs.addRecorder("xdg-open");
    LinuxPlatformActions platform(optionsFor(programs));
    // An empty QUrl and a text without a scheme are both refused.
    EXPECT_FALSE(platform.openUrl(QUrl()));
    EXPECT_FALSE(platform.openUrl(QUrl(QStringLiteral("no-scheme-here"))));
    EXPECT_FALSE(pathExists(programs.dir.file("xdg-open.args")));
}

// On this layer, opening an application reports failure through the completion, and the path is
// named in the error.
TEST(LinuxPlatformActions, ApplicationsCannotBeOpened)
{
    guiApplication();
    Programs programs;
    LinuxPlatformActions platform(optionsFor(programs));
    std::optional<PlatformActionResult> outcome;
    platform.openApplication(QStringLiteral("/Applications/Tailscale.app"),
                             [&](const PlatformActionResult& result) { outcome = result; });
    // Uses the default 10 s wait; the ASSERT below decides the result.
    spinUntil([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_TRUE(outcome->errorDescription.contains(QStringLiteral("/Applications/Tailscale.app")));
}

// --- Clipboard ---------------------------------------------------------------------------

// --- Remote desktop ------------------------------------------------------------------------

TEST(LinuxPlatformActions, FindsAnRdpClientAtItsUsualPlaceThenOnThePathAndConnectsIt)
{
    guiApplication();
    Programs programs;
    LinuxPlatformActions::Options options = optionsFor(programs);
    // The usual place is a path that does not exist yet, so at first only the search path can
    // supply a client.
    options.remoteDesktopCandidates = std::vector<std::string>{programs.dir.file("opt/remmina")};
    LinuxPlatformActions platform(options);
    // Neither the candidate nor xfreerdp exists yet.
    EXPECT_EQ(platform.remoteDesktopClient(), std::nullopt);

    // Once xfreerdp is on the search path, it is reported as FreeRDP with its full path.
    programs.addRecorder("xfreerdp");
    EXPECT_EQ(platform.remoteDesktopClient(),
              (RemoteDesktopClient{QStringLiteral("FreeRDP"), QString::fromStdString(programs.bin() + "/xfreerdp")}));
    // Once the candidate exists, it is preferred over the client on the search path.
    ASSERT_TRUE(programs.dir.write("opt/remmina",
                                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + programs.dir.file("remmina.args") + "'\n", 0755));
    const auto remmina = platform.remoteDesktopClient();
    ASSERT_TRUE(remmina);
    EXPECT_EQ(remmina->name, QStringLiteral("Remmina"));

    // Each client gets the address in its own form, behind its own prefix.
    for (const auto& [client, program, arguments] :
         std::vector<std::tuple<RemoteDesktopClient, std::string, std::vector<std::string>>>{
             {*remmina, "remmina", {"-c", "rdp://-pc.lan:3389"}},
             {LinuxPlatformActions::remoteDesktopClientAt(programs.bin() + "/xfreerdp"), "xfreerdp",
              {"/v:-pc.lan:3389"}}}) {
        std::optional<PlatformActionResult> outcome;
        platform.openRemoteDesktop(client, QStringLiteral("-pc.lan:3389"),
                                   [&](const PlatformActionResult& result) { outcome = result; });
        // As with terminals, the completion must not run before openRemoteDesktop returns.
        EXPECT_FALSE(outcome.has_value()) << "the completion came before the call returned";
        ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 120000));
        EXPECT_TRUE(outcome->succeeded) << outcome->errorDescription.toStdString();
        EXPECT_EQ(programs.argumentsOf(program), arguments);
    }

    // A client that fails at once is a failure.
    programs.add("xfreerdp", "exit 131\n");
    std::optional<PlatformActionResult> failed;
    platform.openRemoteDesktop(LinuxPlatformActions::remoteDesktopClientAt(programs.bin() + "/xfreerdp"),
                               QStringLiteral("pc.lan:3389"), [&](const PlatformActionResult& result) { failed = result; });
    ASSERT_TRUE(spinUntil([&] { return failed.has_value(); }, 120000));
    EXPECT_FALSE(failed->succeeded);
}

TEST(LinuxPlatformActions, CopyTextReplacesTheClipboard)
{
    guiApplication();
    // A default-constructed Options is enough, because the clipboard does not use the search path.
    LinuxPlatformActions platform;
    // Seeding "old" shows that copyText replaces the clipboard text rather than leaving it.
    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    platform.copyText(QStringLiteral("ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 win-pc"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 win-pc");
    // A non-ASCII string checks that the text makes a full round trip through the clipboard.
    platform.copyText(QStringLiteral("已复制"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("已复制"));
}

// --- Notifications --------------------------------------------------------------------------

namespace {

// What a desktop's notification service receives.
class NotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // What the server says it can do; none: it answers the question with an error.
    std::optional<QStringList> capabilities = QStringList{QStringLiteral("body"), QStringLiteral("body-markup"),
                                                          QStringLiteral("sound")};

    // One entry per Notify call, with the eight arguments in protocol order.
    struct Received {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
    };
    // Kept in arrival order; tests clear it between cases.
    std::vector<Received> received;

public slots:
    QStringList GetCapabilities()
    {
        // With no capabilities, sendErrorReply makes the D-Bus reply an error. QDBusContext then
        // discards the empty list returned here.
        if (!capabilities) {
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("no capabilities here"));
            return {};
        }
        return *capabilities;
    }

    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout)
    {
        received.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
        // The id is the 1-based count of notifications received, so the first gets 1 and none gets
        // 0.
        return static_cast<uint>(received.size());
    }
};

// A D-Bus daemon of the test's own, listening on a socket in a temporary folder.
class PrivateBus {
public:
    // Writes a session-type configuration that listens on a socket in the temporary folder, with
    // an allow-everything policy. It then starts dbus-daemon in the foreground as a background
    // command and waits up to 60 s until the socket accepts connections.
    PrivateBus()
    {
        const std::string socket = m_dir.file("bus");
        m_address = "unix:path=" + socket;
        const std::string config =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>" + m_address + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
        // The write result is not checked; a missing config shows up as running() being false.
        m_dir.write("bus.conf", config);
        m_daemon = std::make_unique<BackgroundCommand>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + m_dir.file("bus.conf")});
        // The socket's file is there from its bind; it answers from its listen.
        m_listening = waitUntil([&] { return accepts(socket); }, std::chrono::seconds(60));
    }

    // Both are needed: a launched daemon that never accepted a connection is not usable.
    bool running() const { return m_daemon->launched() && m_listening; }
    QString address() const { return QString::fromStdString(m_address); }

private:
    static bool accepts(const std::string& socketPath)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path needs room for the path plus its terminating NUL, so a path that fills it or
        // more is treated as not accepting.
        if (socketPath.size() >= sizeof(address.sun_path))
            return false;
        // size()+1 copies the NUL terminator as well.
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        // SOCK_CLOEXEC keeps this probe descriptor out of any child process started meanwhile.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // connect succeeds only once the daemon listens; the socket file alone exists from bind
        // onward.
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    // Members are destroyed in reverse order, so m_daemon goes before the folder that holds its
    // socket and config.
    TempDir m_dir;
    std::string m_address;
    std::unique_ptr<BackgroundCommand> m_daemon;
    bool m_listening = false;
};

// A drop notification with non-ASCII title and body. The identifier is expected back in the
// x-tidewatch-identifier hint.
DesktopNotification dropNotification()
{
    DesktopNotification notification;
    notification.title = QStringLiteral("Tidewatch：win-pc 链路中断");
    notification.body = QStringLiteral("SSH 已就绪 → SSH 服务未开启\nConnection refused");
    notification.identifier = QStringLiteral("tidewatch-drop-1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    return notification;
}

} // namespace

TEST(LinuxPlatformActions, PostsTheNotificationToTheFreedesktopService)
{
    guiApplication();
    // These tests need a real dbus-daemon; without one they are skipped, not failed.
    if (!findExecutable("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.running());

    // The service and the sender use two separate named connections on the same private bus. The
    // layer reaches the sender connection through dbusConnectionName.
    QDBusConnection service = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tw-notification-service"));
    ASSERT_TRUE(service.isConnected()) << service.lastError().message().toStdString();
    NotificationServer server;
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
    QDBusConnection sender = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tw-sender"));
    ASSERT_TRUE(sender.isConnected());

    LinuxPlatformActions::Options options;
    options.dbusConnectionName = QStringLiteral("tw-sender");
    LinuxPlatformActions platform(options);
    // Posting does not wait for the reply; both messages are matched only after spinning.
    platform.postNotification(dropNotification());
    DesktopNotification silent = dropNotification();
    silent.playDefaultSound = false;
    platform.postNotification(silent);

    ASSERT_TRUE(spinUntil([&] { return server.received.size() == 2; }));
    const auto& first = server.received[0];
    EXPECT_EQ(first.appName, QStringLiteral("Tidewatch"));
    // 0 asks for a new notification instead of replacing one.
    EXPECT_EQ(first.replacesId, 0u);
    // The service finds the sender's name and icon in its installed desktop entry.
    EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("com.tidewatch.Tidewatch"));
    EXPECT_EQ(first.appIcon, QStringLiteral("com.tidewatch.Tidewatch"));
    EXPECT_EQ(first.summary, QStringLiteral("Tidewatch：win-pc 链路中断"));
    EXPECT_EQ(first.body, QStringLiteral("SSH 已就绪 → SSH 服务未开启\nConnection refused"));
    EXPECT_TRUE(first.actions.isEmpty());
    EXPECT_EQ(first.hints.value(QStringLiteral("x-tidewatch-identifier")).toString(),
              QStringLiteral("tidewatch-drop-1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
    EXPECT_EQ(first.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    // -1 leaves the display time to the server.
    EXPECT_EQ(first.expireTimeout, -1);
    // With playDefaultSound false, the sound-name hint is left out entirely, not sent empty.
    EXPECT_FALSE(server.received[1].hints.contains(QStringLiteral("sound-name")));

    // Closes both named connections so that later tests can reuse the bus machinery under fresh
    // names.
    QDBusConnection::disconnectFromBus(QStringLiteral("tw-sender"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tw-notification-service"));
}

TEST(LinuxPlatformActions, ABodyFromOutsideIsEscapedForAServerThatReadsMarkup)
{
    guiApplication();
    if (!findExecutable("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    QDBusConnection service = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tw-markup-service"));
    ASSERT_TRUE(service.isConnected());
    NotificationServer server;
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
    QDBusConnection sender = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tw-markup-sender"));
    ASSERT_TRUE(sender.isConnected());
    LinuxPlatformActions::Options options;
    options.dbusConnectionName = QStringLiteral("tw-markup-sender");
    LinuxPlatformActions platform(options);

    // Outside text that looks like markup, including an already escaped "&amp;".
    const QString detail = QStringLiteral("<img src=\"/dev/zero\"> <b>x</b> &amp; A&B");
    // Each of <, >, " and & is escaped, so "&amp;" becomes "&amp;amp;" and "A&B" becomes
    // "A&amp;B".
    const QString escaped = QStringLiteral("&lt;img src=&quot;/dev/zero&quot;&gt; &lt;b&gt;x&lt;/b&gt; &amp;amp; A&amp;B");
    struct Case {
        const char* name;
        std::optional<QStringList> capabilities;
        QString body;
    };
    // A server that advertises body-markup gets escaped text, and one without it gets the raw
    // text. A server whose capability query fails is treated as reading markup.
    const Case cases[] = {
        {"reads markup", QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}, escaped},
        {"shows the body as text", QStringList{QStringLiteral("body"), QStringLiteral("sound")}, detail},
        {"cannot say", std::nullopt, escaped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same layer serves every case, so the changing results show that it asks again rather
        // than keeping the first answer.
        server.capabilities = c.capabilities;
        server.received.clear();
        DesktopNotification notification = dropNotification();
        notification.title = QStringLiteral("Tidewatch：<b>x</b> 链路中断");
        notification.body = QStringLiteral("SSH 已就绪 → 主机不可达\n") + detail;
        platform.postNotification(notification);
        ASSERT_TRUE(spinUntil([&] { return server.received.size() == 1; }));
        EXPECT_EQ(server.received[0].body, QStringLiteral("SSH 已就绪 → 主机不可达\n") + c.body);
        // The summary is text by the protocol's own rule: it goes as it is.
        EXPECT_EQ(server.received[0].summary, notification.title);
    }

    QDBusConnection::disconnectFromBus(QStringLiteral("tw-markup-sender"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tw-markup-service"));
}

// What a host said reaches the desktop as characters: the body keeps its
// lines, every other control and bidirectional control is a mark, in the
// summary too, whether the server reads markup or not.
TEST(LinuxPlatformActions, ANotificationShowsNoControlCharacterOfOutsideText)
{
    guiApplication();
    // U+FFFD replaces each dropped control character.
    const QString mark(QChar(0xFFFD));
    DesktopNotification notification = dropNotification();
    // U+202E and ESC each become one mark, while the printable "[2J" after them stays, which gives
    // "web" plus two marks plus "[2J".
    notification.title = QStringLiteral("Tidewatch：web\u202e\u001b[2J 链路中断");
    // The body mixes CRLF, ESC, BEL, NUL, backspace, U+0085 and U+2066 with printable text.
    notification.body = QStringLiteral("SSH 已就绪 → 主机不可达\r\nssh: \u001b]0;pwn\u0007") + QChar(0)
                        + QStringLiteral("\b\u0085\u2066中文😀");
    // CRLF becomes one "\n". The five marks after the printable run stand for BEL, NUL, backspace,
    // U+0085 and U+2066. The CJK text and the emoji's surrogate pair pass unchanged.
    const QString body = QStringLiteral("SSH 已就绪 → 主机不可达\nssh: ") + mark + QStringLiteral("]0;pwn") + mark + mark
                         + mark + mark + mark + QStringLiteral("中文😀");
    // None of these characters is a markup special, so both modes must give the same summary and
    // body.
    for (const auto markup : {LinuxPlatformActions::BodyMarkup::read, LinuxPlatformActions::BodyMarkup::ignored}) {
        // notificationMessage is static, so it builds the D-Bus message without a bus.
        const QList<QVariant> arguments = LinuxPlatformActions::notificationMessage(notification, markup).arguments();
        // Index 3 is the summary and index 4 the body, in the order of the protocol's Notify call.
        ASSERT_GE(arguments.size(), 5);
        EXPECT_EQ(arguments[3].toString(), QStringLiteral("Tidewatch：web") + mark + mark + QStringLiteral("[2J 链路中断"));
        EXPECT_EQ(arguments[4].toString(), body);
    }
}

TEST(LinuxPlatformActions, WithoutANotificationServiceOrABusTheNotificationIsQuietlyLost)
{
    guiApplication();
    if (!findExecutable("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon is not installed";
    {
        // A bus, but nobody owns the service name.
        PrivateBus bus;
        ASSERT_TRUE(bus.running());
        QDBusConnection sender = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tw-lonely"));
        ASSERT_TRUE(sender.isConnected());
        LinuxPlatformActions::Options options;
        options.dbusConnectionName = QStringLiteral("tw-lonely");
        LinuxPlatformActions platform(options);
        // With nobody owning the service name, posting must neither crash nor throw; the 200 ms
        // spin lets the error reply arrive and be handled.
        platform.postNotification(dropNotification());
        spinFor(200);
        QDBusConnection::disconnectFromBus(QStringLiteral("tw-lonely"));
    }
    {
        // No bus at all.
        TempDir dir;
        // Connecting to a socket path that does not exist leaves a named but unconnected
        // connection for the layer to use.
        QDBusConnection nowhere = QDBusConnection::connectToBus(
            QString::fromStdString("unix:path=" + dir.file("no-bus-here")), QStringLiteral("tw-nowhere"));
        EXPECT_FALSE(nowhere.isConnected());
        LinuxPlatformActions::Options options;
        options.dbusConnectionName = QStringLiteral("tw-nowhere");
        LinuxPlatformActions platform(options);
        // The layer is given that unconnected connection, and posting must still return quietly.
        platform.postNotification(dropNotification());
        spinFor(50);
        QDBusConnection::disconnectFromBus(QStringLiteral("tw-nowhere"));
    }
}

#include "LinuxPlatformActionsTests.moc"
