// Every tab of the main window fits the window at the sizes it can take: from
// the minimum through the default to a large screen, in the demo states and
// with no hosts at all. Walks each tab's widget tree and reports content that
// reaches past the detail area or past its own parent, and one-line texts cut
// without an ellipsis (or elided without their whole text as a tooltip).

#include "App/DemoStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/MainWindowController.h"

#include "UiTestSupport.h"
#include "support/TempHome.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sstream>

namespace tw {

namespace {

// A named size, the name going into report lines and gallery file names.
struct WindowSize {
    const char* name;
    QSize size;
};

// The minimum and default sizes come from the controller's constants, so the test follows any
// change to them; the large size is fixed at 1600x1000.
constexpr WindowSize windowSizes[] = {
    {"minimum", QSize(MainWindowController::minimumWidth, MainWindowController::minimumHeight)},
    {"default", QSize(MainWindowController::initialWidth, MainWindowController::initialHeight)},
    {"large", QSize(1600, 1000)},
};

// waitingTunnel: the demo with the selected host's tunnel between two tries
// after a forward failure, its state's longest message in every view.
enum class HostState { demo, noHosts, waitingTunnel };

// One problem found: the widget's path and a message saying by how many pixels it overflows or
// that its text is cut.
struct Finding {
    std::string path;
    std::string what;
};

// Class name, plus "#objectName" when the widget has a name, e.g. "QLabel#hostTitle".
std::string describe(const QWidget* widget)
{
    std::string name = widget->metaObject()->className();
    if (!widget->objectName().isEmpty())
        name += "#" + widget->objectName().toStdString();
    return name;
}

// Prefixes the names of the named ancestors below top; unnamed ancestors are skipped, so a path
// reads like "detailArea > QLabel#title".
std::string pathOf(const QWidget* widget, const QWidget* top)
{
    std::string path = describe(widget);
    for (const QWidget* up = widget->parentWidget(); up && up != top; up = up->parentWidget())
        if (!up->objectName().isEmpty())
            path = up->objectName().toStdString() + " > " + path;
    return path;
}

// The text a widget shows on one line, when it is one of the kinds that draw
// their whole text or cut it.
struct OneLineText {
    // For eliding widgets this is the full text, not the cut text on screen.
    QString text;
    int needed = 0;    // width the whole text takes
    int available = 0; // width it has
    // The widget cuts its own text with an ellipsis, so a narrow width is no fault; only a missing
    // tooltip is.
    bool elides = false;
    // The text is cut right now.
    bool elided = false;
};

// Multi-line text is measured by its widest line, e.g. "ab\nabcd" measures as "abcd".
int widestLine(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

// Each widget kind gives needed and available widths its own way: plain labels from font metrics
// against their contents rect, eliding widgets from their own state, buttons and badges from
// sizeHint against their width; any other kind gives nullopt and is not checked.
std::optional<OneLineText> oneLineText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        // Wrapped labels can grow in height, empty labels show nothing, and pixmap labels show no
        // text, so none of them has a one-line width to check.
        if (label->wordWrap() || label->text().isEmpty() || !label->pixmap().isNull())
            return std::nullopt;
        QString text = label->text();
        // Rich text is reduced to plain text first, so markup tags do not count toward the width.
        if (label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        // The margin counts on both sides, and an indent of -1 (QLabel's default, meaning none)
        // counts as 0; margin 4 with indent -1 gives 8.
        const int margin = label->margin() * 2 + std::max(0, label->indent());
        const int needed = widestLine(label->fontMetrics(), text);
        const int available = label->contentsRect().width() - margin;
        // A TextLabel that elides its one line reports its own elided flag, so it is judged by its
        // tooltip, not its width.
        if (const auto* plain = qobject_cast<const TextLabel*>(label); plain && plain->elidesOneLine())
            return OneLineText{text, needed, available, true, plain->isElided()};
        return OneLineText{text, needed, available};
    }
    if (const auto* elided = qobject_cast<const ElidedLabel*>(widget)) {
        const QString text = elided->text();
        const int needed = widestLine(QFontMetrics(elided->font()), text);
        // For ElidedLabel the elided flag is worked out here: the full text needs more than the
        // widget's width.
        return OneLineText{text, needed, elided->width(), true, needed > elided->width()};
    }
    if (const auto* toggle = qobject_cast<const ToggleSwitch*>(widget))
        return OneLineText{toggle->shownLabel(), toggle->sizeHint().width(), toggle->width(), true, toggle->isElided()};
    if (const auto* menu = qobject_cast<const GlassMenuButton*>(widget))
        return OneLineText{menu->shownLabel(), menu->sizeHint().width(), menu->width(), true, menu->isElided()};
    // Buttons, badges and stock controls draw their label whole: narrower than their hint cuts it.
    if (qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const GlassBadgePill*>(widget)) {
        QString text;
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            text = button->text();
        if (const auto* badge = qobject_cast<const GlassBadgePill*>(widget))
            text = badge->text();
        return OneLineText{text, widget->sizeHint().width(), widget->width()};
    }
    return std::nullopt;
}

// Inside a scroll area of its own (the preview, the scripts, the console), a
// widget may be as wide as its content: the area scrolls or clips by design.
bool insideInnerScrollArea(const QWidget* widget, const QWidget* tabScrollArea)
{
    // The tab scroll area is itself a QAbstractScrollArea, so it is compared first: meeting it
    // before any other scroll area means the widget is not inside an inner one.
    for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (up == tabScrollArea)
            return false;
        if (qobject_cast<const QAbstractScrollArea*>(up))
            return true;
    }
    return false;
}

// Overflow is checked only for the tab's own widgets; one-line texts are checked for the tab and
// the sidebar alike, except inside inner scroll areas.
std::vector<Finding> walk(QWidget& content)
{
    std::vector<Finding> findings;
    auto* scrollArea = content.findChild<QScrollArea*>(QStringLiteral("tabScrollArea"));
    auto* detail = content.findChild<QWidget*>(QStringLiteral("detailArea"));
    if (!scrollArea || !detail)
        return {{"content", "no detail area or tab scroll area"}};
    const QWidget* viewport = scrollArea->viewport();
    // The viewport's rectangle in content coordinates; this is what the messages call the detail
    // area.
    const QRect visible(viewport->mapTo(&content, QPoint(0, 0)), viewport->size());

    // The scroll area's widget goes first, so it is checked before anything inside it.
    std::vector<QWidget*> widgets{scrollArea->widget()};
    for (QWidget* child : scrollArea->widget()->findChildren<QWidget*>())
        widgets.push_back(child);
    if (QWidget* sidebar = content.findChild<QWidget*>(QStringLiteral("sidebarSlot")))
        for (QWidget* child : sidebar->findChildren<QWidget*>())
            widgets.push_back(child);

    // Only the outermost widget that overflows: what lies inside it overflows with it.
    std::vector<const QWidget*> overflowing;
    // True when an already flagged widget contains this one, so each overflow is reported once, at
    // its outermost widget.
    const auto insideReported = [&](const QWidget* widget) {
        return std::any_of(overflowing.begin(), overflowing.end(),
                           [widget](const QWidget* outer) { return outer->isAncestorOf(widget); });
    };
    for (QWidget* widget : widgets) {
        // Hidden widgets and separate windows such as popups do not take part in the layout being
        // checked.
        if (!widget->isVisibleTo(&content) || widget->isWindow())
            continue;
        const bool inner = insideInnerScrollArea(widget, scrollArea);
        // Sidebar widgets are not in the tab, so they only get the text check.
        const bool inTab = scrollArea->widget()->isAncestorOf(widget) || widget == scrollArea->widget();
        const std::size_t before = findings.size();
        if (inTab && !inner && !insideReported(widget)) {
            const QRect box(widget->mapTo(&content, QPoint(0, 0)), widget->size());
            // The detail-area edge is tried first; the parent edge only when the widget stays
            // inside it. E.g. a right edge at 1130 against a viewport edge at 1100 gives "reaches
            // 30 px past the detail area".
            if (box.right() > visible.right())
                findings.push_back({pathOf(widget, &content),
                                    "reaches " + std::to_string(box.right() - visible.right()) +
                                        " px past the detail area"});
            else if (const QWidget* parent = widget->parentWidget();
                     parent && widget != scrollArea->widget() && widget->geometry().right() > parent->rect().right())
                findings.push_back({pathOf(widget, &content),
                                    "reaches " + std::to_string(widget->geometry().right() - parent->rect().right()) +
                                        " px past its parent " + describe(parent)});
            // Only a widget that added a finding here is remembered, so its descendants are
            // skipped.
            if (findings.size() > before)
                overflowing.push_back(widget);
        }
        // Inner scroll areas scroll or clip on purpose, so their texts are not checked either.
        if (inner)
            continue;
        const auto shown = oneLineText(widget);
        if (!shown || shown->text.isEmpty())
            continue;
        if (shown->elides) {
            // An eliding widget that is cut must carry PlainText::toolTip of its full text; an
            // eliding widget that fits is never flagged.
            if (shown->elided && widget->toolTip() != PlainText::toolTip(shown->text))
                findings.push_back({pathOf(widget, &content),
                                    "\"" + shown->text.toStdString() + "\" is elided without its text as tooltip"});
        } else if (shown->needed > shown->available) {
            findings.push_back({pathOf(widget, &content), "\"" + shown->text.toStdString() + "\" is cut by " +
                                                              std::to_string(shown->needed - shown->available) +
                                                              " px without an ellipsis"});
        }
    }
    return findings;
}

// A fixed six rounds of posting and processing, not a wait until layouts stop changing.
void settle()
{
    // Layouts run from posted events; a wrap or a column change asks again.
    for (int round = 0; round < 6; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

const char* stateName(HostState state)
{
    // The short state name used in gallery file names.
    return state == HostState::demo ? "demo" : state == HostState::noHosts ? "empty" : "waiting";
}

class MainWindowFitTest : public ::testing::TestWithParam<HostState> {
protected:
    // The Qt application must exist before the test body makes any widget.
    void SetUp() override { test::uiApplication(); }

    test::TempHome home;
};

TEST_P(MainWindowFitTest, EveryTabFitsAtEverySize)
{
    auto store = makeDemoConnectedStore(WorkspaceTab::telemetry);
    // Deletes every host, so the tabs are checked with no hosts at all; the assertion shows none
    // is left.
    if (GetParam() == HostState::noHosts) {
        for (const SSHHostConfig& host : store->hosts())
            store->deleteHost(host.id);
        ASSERT_TRUE(store->hosts().empty());
    }
    // The selected host's tunnel is wanted but neither connecting nor running, with no process or
    // connection time, a reconnect count, a long mixed-script failure message and a retry 61
    // seconds from now.
    if (GetParam() == HostState::waitingTunnel) {
        const SSHHostConfig host = *store->selectedHost();
        TunnelRuntimeState waiting = store->tunnelState(host.id);
        waiting.isDesiredActive = true;
        waiting.isConnecting = waiting.isRunning = false;
        waiting.pid.reset();
        waiting.connectedSince.reset();
        waiting.reconnectCount = 12;
        waiting.lastExitMessage =
            "Error: remote port forwarding failed for listen port 43101 · 远端端口 43101 已被占用或不允许监听";
        waiting.nextRetryAt = std::chrono::system_clock::now() + std::chrono::seconds(61);
        store->setTunnelState(host.id, waiting);
    }
    MainWindowController controller;
    controller.attach(store.get());
    // The real control-center view as content, in place of a test factory.
    controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
    // The window's own menu bar takes its height from the content, as in the program.
    auto* menuBar = new QMenuBar;
    for (const char* title : {"Tidewatch", "编辑", "主机", "视图", "窗口"})
        menuBar->addMenu(QString::fromUtf8(title));
    controller.setMenuBar(menuBar);
    controller.showWindow();
    QMainWindow* window = controller.window();
    ASSERT_TRUE(window);

    std::ostringstream report;
    std::ostringstream summary;
    int failures = 0;
    // Every size is combined with every tab of the WorkspaceTab table; all findings are collected
    // before one expectation, so one run reports every problem.
    for (const WindowSize& size : windowSizes) {
        window->resize(size.size);
        for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
            store->setSelectedTab(tab);
            settle();
            // Looked up again for each tab.
            auto* content = qobject_cast<MainControlCenterView*>(window->centralWidget());
            ASSERT_TRUE(content);
            // Deferred deletions are flushed explicitly, so widgets a tab switch scheduled for
            // deletion are gone before the walk.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const auto findings = walk(*content);
            // How far the tab's scroll content is wider than its viewport; it goes only into the
            // summary, clamped at 0, and is never a failure by itself.
            const int sideways = content->findChild<QScrollArea*>(QStringLiteral("tabScrollArea"))
                                     ->widget()
                                     ->width() -
                                 content->findChild<QScrollArea*>(QStringLiteral("tabScrollArea"))->viewport()->width();
            summary << size.name << " · " << title << ": content " << std::max(0, sideways) << " px too wide, "
                    << findings.size() << " findings\n";
            // Each finding is one failure and one report line giving the size name, its width and
            // height, and the tab title.
            for (const Finding& finding : findings) {
                ++failures;
                report << size.name << " " << size.size.width() << "x" << size.size.height() << " · " << title
                       << ": " << finding.path << ": " << finding.what << "\n";
            }
            // With the environment variable set, each size and tab is grabbed as
            // "fit-<state>-<size>-<tab number>".
            if (std::getenv("TIDEWATCH_UI_GALLERY"))
                test::keepForGallery(window->grab().toImage(),
                                     std::string("fit-") + stateName(GetParam()) + "-" +
                                         size.name + "-" + std::to_string(int(tab)));
        }
    }
    // The detailed report comes before the summary, and both are printed only when something
    // failed.
    EXPECT_EQ(failures, 0) << report.str() << summary.str();
    store->shutdown();
}

// The test runs once for each host state, named Demo, NoHosts and WaitingTunnel.
INSTANTIATE_TEST_SUITE_P(States, MainWindowFitTest,
                         ::testing::Values(HostState::demo, HostState::noHosts, HostState::waitingTunnel),
                         [](const auto& info) {
                             return std::string(info.param == HostState::demo      ? "Demo"
                                                : info.param == HostState::noHosts ? "NoHosts"
                                                                                   : "WaitingTunnel");
                         });

} // namespace

} // namespace tw
