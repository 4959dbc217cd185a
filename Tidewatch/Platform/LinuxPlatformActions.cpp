/*
 * Carries out the Linux desktop actions: Qt's clipboard, freedesktop notifications sent over D-Bus
 * once the server has said whether it reads markup, URLs handed to xdg-open or else Qt's desktop
 * services, and terminals and RDP clients started as detached processes. Each child gets the
 * environment from childEnvironment and is looked up through searchPath, and Options can override
 * both. Completions travel through m_channel, a ReplyChannel aimed at the private m_context
 * object. They therefore run on the thread that built this object, and they are dropped once the
 * destructor has closed the channel.
 */
#include "Platform/LinuxPlatformActions.h"

#include "Common/BackgroundWork.h"
#include "Common/DesktopIdentity.h"
#include "Common/URLText.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/DetachedProcess.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <cstdlib>
#include <thread>

namespace tw {

namespace {

// The same name serves as both the bus service and the interface in every call below.
constexpr const char* notificationService = "org.freedesktop.Notifications";
constexpr const char* notificationPath = "/org/freedesktop/Notifications";

// "/usr/bin/kitty" gives "kitty"; a name without a slash comes back unchanged.
std::string fileNameOf(const std::string& program)
{
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// A process that never started reports its launch error; for one that did, a signal is checked
// before the exit code, because a killed process has no meaningful exit code.
QString describeFailure(const std::string& program, const DetachedProcess::Outcome& outcome)
{
    if (!outcome.launched)
        return QString::fromStdString(outcome.launchError);
    if (outcome.terminationSignal != 0)
        return QString::fromStdString(program + " 被信号 " + std::to_string(outcome.terminationSignal) + " 终止");
    return QString::fromStdString(program + " 退出码 " + std::to_string(outcome.exitCode));
}

} // namespace

LinuxPlatformActions::LinuxPlatformActions() : LinuxPlatformActions(Options{}) {}

// The members are built in declaration order, so m_context exists before the channel that points
// at it.
LinuxPlatformActions::LinuxPlatformActions(Options options)
    : m_options(std::move(options)),
      m_context(std::make_unique<QObject>()),
      m_channel(std::make_shared<ReplyChannel>(m_context.get()))
{
}

// The body runs before the members are destroyed, so no post can reach m_context after it is gone.
// Deleting m_context also deletes any notification watchers still parented to it, so their
// handlers never run.
LinuxPlatformActions::~LinuxPlatformActions()
{
    // A terminal still being watched must find nobody to tell.
    m_channel->close();
}

// An override replaces the environment outright; otherwise a cleaned copy of our own environment
// is built anew at each call.
Environment LinuxPlatformActions::childEnvironment() const
{
    if (m_options.childEnvironment)
        return *m_options.childEnvironment;
    return SubprocessEnv::cleanEnvironment(currentEnvironment());
}

// An override wins; otherwise the PATH that children will get is used, and SubprocessEnv's fixed
// path applies when that environment has no PATH.
std::string LinuxPlatformActions::searchPath(const Environment& environment) const
{
    if (m_options.searchPath)
        return *m_options.searchPath;
    const auto path = environment.find("PATH");
    return path == environment.end() ? std::string(SubprocessEnv::fixedSearchPath) : path->second;
}

// --- Clipboard -------------------------------------------------------------------

void LinuxPlatformActions::copyText(const QString& text)
{
    // A command-line mode runs only a QCoreApplication, which has no clipboard; the copy is then
    // skipped without any report.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->clear();
    clipboard->setText(text);
}

// --- Notifications ------------------------------------------------------------------

QString LinuxPlatformActions::notificationSummary(const QString& title)
{
    // One line; a host's alias in it is outside text.
    return QString::fromStdString(text::shownText(title.toStdString()));
}

// With a server that reads markup, "<b>" in what ssh printed arrives as "&lt;b&gt;" and shows as
// text. Otherwise the text goes unchanged, so no escapes show up literally.
QString LinuxPlatformActions::notificationBody(const QString& outside, BodyMarkup markup)
{
    // The body holds what remote machines said (ssh's error lines): its lines
    // stay, what would act on the text around it is marked, and a server that
    // reads markup there must not take it for tags or images.
    const QString body = QString::fromStdString(text::shownText(outside.toStdString(), text::LineBreaks::kept));
    return markup == BodyMarkup::read ? body.toHtmlEscaped() : body;
}

// The arguments follow the Notify signature in order, and their D-Bus types must match exactly:
// replaces_id is an unsigned int and expire_timeout a signed int.
QDBusMessage LinuxPlatformActions::notificationMessage(const DesktopNotification& notification, BodyMarkup markup)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(notificationService),
                                                          QString::fromLatin1(notificationPath),
                                                          QString::fromLatin1(notificationService),
                                                          QStringLiteral("Notify"));
    QVariantMap hints;
    // The service has no request identifier of its own; ours travels as a
    // vendor hint so the notification can still be told apart.
    hints.insert(QStringLiteral("x-tidewatch-identifier"), notification.identifier);
    // The sound hint is added only on request; servers without sound support ignore it.
    if (notification.playDefaultSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // The desktop entry names the sender, and its icon is the entry's.
    const QString desktopId = QString::fromLatin1(DesktopIdentity::desktopId);
    const QString appName = QString::fromLatin1(DesktopIdentity::applicationName);
    hints.insert(QStringLiteral("desktop-entry"), desktopId);
    message << appName                                // app_name
            << static_cast<uint>(0)                   // replaces_id: always a new one
            << desktopId                              // app_icon
            << notificationSummary(notification.title) // summary
            << notificationBody(notification.body, markup) // body
            << QStringList()                          // actions
            << hints                                  // hints
            << static_cast<int>(-1);                  // expire_timeout: the server's default
    return message;
}

void LinuxPlatformActions::postNotification(const DesktopNotification& notification)
{
    QDBusConnection connection = m_options.dbusConnectionName.isEmpty()
                                     ? QDBusConnection::sessionBus()
                                     : QDBusConnection(m_options.dbusConnectionName);
    // No bus, or a bus without a notification service: the notification is
    // lost, as the desktop would lose it; nothing waits for an answer.
    if (!connection.isConnected())
        return;
    // Whether the body is read as markup is the server's to say; the
    // notification goes out once it has.
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QString::fromLatin1(notificationService), QString::fromLatin1(notificationPath),
        QString::fromLatin1(notificationService), QStringLiteral("GetCapabilities"));
    // The watcher is parented to m_context, so an answer that never comes is freed with this
    // object; otherwise the handler frees it with deleteLater.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(ask), m_context.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_context.get(),
                     [connection, notification](QDBusPendingCallWatcher* answer) {
                         const QDBusPendingReply<QStringList> capabilities = *answer;
                         // Nearly every server reads markup; one that cannot say is taken to.
                         const bool plain = !capabilities.isError()
                                            && !capabilities.value().contains(QStringLiteral("body-markup"));
                         // The connection and notification are captured by value, so the handler
                         // does not depend on the caller. send does not wait for the server's
                         // reply.
                         connection.send(
                             notificationMessage(notification, plain ? BodyMarkup::ignored : BodyMarkup::read));
                         answer->deleteLater();
                     });
}

// --- URLs ---------------------------------------------------------------------------------

bool LinuxPlatformActions::openUrl(const QUrl& url)
{
    // Invalid or relative URLs are refused; FullyEncoded text holds only characters that
    // isWellFormedURL accepts.
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    return openUrlText(url.toString(QUrl::FullyEncoded));
}

bool LinuxPlatformActions::openUrlText(const QString& text)
{
    const std::string urlText = text.toStdString();
    // The check comes before any program is looked up or started.
    if (!url::isWellFormedURL(urlText))
        return false;
    const Environment environment = childEnvironment();
    // The opener is found on the children's search path. Starting it blocks this thread for up to
    // urlOpenerGraceSeconds while it is watched for an early exit.
    if (const auto opener = DetachedProcess::findExecutable("xdg-open", searchPath(environment))) {
        DetachedProcess::Spec spec;
        spec.executable = *opener;
        spec.arguments = {urlText};
        spec.environment = environment;
        // xdg-open exits non-zero when no handler takes the URL; one that is
        // still running has handed it over.
        return DetachedProcess::start(spec, m_options.urlOpenerGraceSeconds).succeeded();
    }
    // Without xdg-open (a sandbox), Qt's services may still reach the desktop portal.
    // They live on the application's thread; a worker waits for their answer.
    QCoreApplication* const app = QCoreApplication::instance();
    // Without a GUI application there are no desktop services, so the result is false.
    if (qobject_cast<QGuiApplication*>(app)) {
        const QUrl url(text);
        if (!url.isValid())
            return false;
        // On the application's own thread the call is made directly; a blocking queued call from
        // that thread to itself would deadlock.
        if (QThread::currentThread() == app->thread())
            return QDesktopServices::openUrl(url);
        // Capturing by reference works here because invokeMethod with BlockingQueuedConnection
        // returns only after the lambda has run.
        bool opened = false;
        QMetaObject::invokeMethod(
            app, [&opened, url] { opened = QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection);
        return opened;
    }
    return false;
}

// --- Applications ----------------------------------------------------------------------------

void LinuxPlatformActions::openApplication(const QString& path, PlatformCompletion completion)
{
    // Without a completion there is nothing to report. Otherwise the failure is posted rather than
    // called directly, so it always arrives later, on the channel's thread.
    if (!completion)
        return;
    const QString description = QStringLiteral("此桌面无法打开应用程序 ") + path;
    m_channel->post([completion = std::move(completion), description] {
        completion(PlatformActionResult::failure(description));
    });
}

// --- Terminal ------------------------------------------------------------------------------------

const std::vector<std::string>& LinuxPlatformActions::commonTerminalEmulators()
{
    // This is the search order after x-terminal-emulator and the user's preference.
    static const std::vector<std::string> emulators{
        "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal", "tilix",   "terminator", "lxterminal",
        "qterminal",      "kitty",   "alacritty",      "wezterm",       "foot",    "xterm",      "urxvt",
    };
    return emulators;
}

std::vector<std::string> LinuxPlatformActions::terminalArguments(const std::string& program,
                                                                 const std::string& scriptPath)
{
    // The file name decides, so a full path works too: "/usr/bin/wezterm" gets {"start", "--",
    // script}. kgx appears only here, so it is reached through $TERMINAL.
    const std::string name = fileNameOf(program);
    if (name == "gnome-terminal" || name == "kgx")
        return {"--", scriptPath};
    if (name == "xfce4-terminal" || name == "mate-terminal" || name == "terminator")
        return {"-x", scriptPath};
    if (name == "kitty" || name == "foot")
        return {scriptPath};
    if (name == "wezterm")
        return {"start", "--", scriptPath};
    // x-terminal-emulator must take -e, and so do xterm and most others.
    return {"-e", scriptPath};
}

std::optional<LinuxPlatformActions::TerminalCommand>
LinuxPlatformActions::chooseTerminal(const std::string& scriptPath, const std::string& searchPath,
                                     const std::optional<std::string>& terminalPreference)
{
    // x-terminal-emulator comes before the user's preference, which comes before the common list;
    // an empty preference is skipped. A name listed twice costs only a repeated lookup, because
    // the first one found wins.
    std::vector<std::string> wanted{"x-terminal-emulator"};
    if (terminalPreference && !terminalPreference->empty())
        wanted.push_back(*terminalPreference);
    wanted.insert(wanted.end(), commonTerminalEmulators().begin(), commonTerminalEmulators().end());

    for (const std::string& program : wanted) {
        if (const auto found = DetachedProcess::findExecutable(program, searchPath))
            return TerminalCommand{*found, terminalArguments(*found, scriptPath)};
    }
    return std::nullopt;
}

void LinuxPlatformActions::openInTerminal(const QString& scriptPath, PlatformCompletion completion)
{
    const Environment environment = childEnvironment();
    // A preference set in Options wins even when it is empty. In that case $TERMINAL is not read,
    // and chooseTerminal then skips the empty name.
    std::optional<std::string> preference = m_options.terminalPreference;
    if (!preference) {
        if (const char* value = std::getenv("TERMINAL"))
            preference = std::string(value);
    }

    const auto terminal = chooseTerminal(scriptPath.toStdString(), searchPath(environment), preference);
    if (!terminal) {
        // With no completion, a missing terminal goes unreported.
        if (completion) {
            m_channel->post([completion = std::move(completion)] {
                completion(PlatformActionResult::failure(
                    QStringLiteral("未找到终端模拟器（x-terminal-emulator、$TERMINAL 或常见终端均不可用）")));
            });
        }
        return;
    }

    DetachedProcess::Spec spec;
    spec.executable = terminal->executable;
    spec.arguments = terminal->arguments;
    spec.environment = environment;
    // Starting the process blocks for up to terminalGraceSeconds, so it runs in the background.
    // spec and grace are copied into the work, as runInBackground requires.
    const double grace = m_options.terminalGraceSeconds;
    // The watch for an early failure runs off the main thread; the answer comes back to it.
    runInBackground(
        m_channel, [spec, grace] { return DetachedProcess::start(spec, grace); },
        [completion = std::move(completion), program = fileNameOf(terminal->executable)](
            DetachedProcess::Outcome outcome) {
            // The terminal is started even without a completion; only its outcome is dropped.
            if (!completion)
                return;
            if (outcome.succeeded())
                completion(PlatformActionResult::success());
            else
                completion(PlatformActionResult::failure(describeFailure(program, outcome)));
        });
}

// --- Remote desktop --------------------------------------------------------------------------------

const std::vector<std::string>& LinuxPlatformActions::defaultRemoteDesktopCandidates()
{
    // Full install paths, including the Flatpak export, are tried before the search path, in this
    // order.
    static const std::vector<std::string> candidates{
        "/usr/bin/remmina",
        "/usr/local/bin/remmina",
        "/snap/bin/remmina",
        "/var/lib/flatpak/exports/bin/org.remmina.Remmina",
        "/usr/bin/xfreerdp3",
        "/usr/bin/xfreerdp",
        "/usr/local/bin/xfreerdp",
    };
    return candidates;
}

RemoteDesktopClient LinuxPlatformActions::remoteDesktopClientAt(const std::string& executable)
{
    // The test ignores case, so "org.remmina.Remmina" counts as Remmina; any other name counts as
    // FreeRDP.
    const QString name = QString::fromStdString(fileNameOf(executable)).toLower();
    return {name.contains(QStringLiteral("remmina")) ? QStringLiteral("Remmina") : QStringLiteral("FreeRDP"),
            QString::fromStdString(executable)};
}

std::vector<std::string> LinuxPlatformActions::remoteDesktopArguments(const RemoteDesktopClient& client,
                                                                      const std::string& address)
{
    // Each argument starts with its own prefix, so no host name can pass for an option.
    if (client.name == QStringLiteral("Remmina"))
        return {"-c", "rdp://" + address};
    return {"/v:" + address};
}

std::optional<RemoteDesktopClient> LinuxPlatformActions::remoteDesktopClient()
{
    const std::vector<std::string>& candidates =
        m_options.remoteDesktopCandidates ? *m_options.remoteDesktopCandidates : defaultRemoteDesktopCandidates();
    for (const std::string& candidate : candidates) {
        // The candidates are full paths, so they are looked up with no search path.
        if (const auto found = DetachedProcess::findExecutable(candidate, std::string()))
            return remoteDesktopClientAt(*found);
    }
    // Only when no install place has a client are the plain names tried, on the children's search
    // path and in the same Remmina-first order.
    const std::string path = searchPath(childEnvironment());
    for (const char* program : {"remmina", "xfreerdp3", "xfreerdp"}) {
        if (const auto found = DetachedProcess::findExecutable(program, path))
            return remoteDesktopClientAt(*found);
    }
    return std::nullopt;
}

void LinuxPlatformActions::openRemoteDesktop(const RemoteDesktopClient& client, const QString& address,
                                             PlatformCompletion completion)
{
    DetachedProcess::Spec spec;
    spec.executable = client.executable.toStdString();
    spec.arguments = remoteDesktopArguments(client, address.toStdString());
    spec.environment = childEnvironment();
    // RDP clients are watched for as long as terminals, using terminalGraceSeconds rather than the
    // URL opener's grace.
    const double grace = m_options.terminalGraceSeconds;
    runInBackground(
        m_channel, [spec, grace] { return DetachedProcess::start(spec, grace); },
        [completion = std::move(completion), program = fileNameOf(spec.executable)](DetachedProcess::Outcome outcome) {
            if (!completion)
                return;
            if (outcome.succeeded())
                completion(PlatformActionResult::success());
            else
                completion(PlatformActionResult::failure(describeFailure(program, outcome)));
        });
}

} // namespace tw
