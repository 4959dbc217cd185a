/*
 * Lays out the main window's content and keeps it in step with the AppStore. A fixed-width sidebar
 * slot and a one-pixel separator sit left of the detail area. The detail area stacks a header (tab
 * rail and probing indicator), a rule, and a scroll area holding one tab view, which is rebuilt
 * whenever the store's selected tab changes; a toast floats above it. The new-host sheet, the
 * settings popover and the delete confirmation are each made on demand, held in a member beside a
 * flag, and deleted later when they close. Menu requests that reach the store before the first
 * show wait for it, and the sheet is handled before the popover.
 */
#include "Ui/Windows/MainControlCenterView.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/Sidebar/NewHostSheet.h"
#include "Ui/Sidebar/SettingsPopoverView.h"
#include "Ui/Views/HostConfigDraft.h"
#include "Ui/Views/HostConfigStudioView.h"
#include "Ui/Views/LiveTelemetryView.h"
#include "Ui/Views/PairingAndGuideView.h"
#include "Ui/Views/PortForwardMatrixView.h"
#include "Ui/Views/RemoteControlView.h"
#include "Ui/Windows/MainTabRail.h"
#include "Ui/Windows/MainToast.h"
#include "Ui/Windows/ProbingIndicator.h"

#include "Store/AppStore.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// The share of the window width that a toast may take; placeToast applies it.
constexpr double toastWidthShare = 0.7;

// A plain rectangle of one colour: the separator and the header's rule.
class Rule final : public QWidget {
public:
    // A vertical rule is one pixel wide and a horizontal one one pixel high; the layout sizes the
    // other side.
    Rule(const QColor& colour, Qt::Orientation orientation, QWidget* parent) : QWidget(parent), m_colour(colour)
    {
        if (orientation == Qt::Vertical)
            setFixedWidth(1);
        else
            setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// The sidebar's own glass under whatever sidebar is installed.
class MaterialPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Glass::materialColor(Glass::Material::ultraThin));
    }
};

} // namespace

// Every call builds a new view. Only the configuration studio also gets m_studioDraft, which this
// view owns, so what the draft holds outlives the studio view across tab switches.
QWidget* MainControlCenterView::buildTabView(WorkspaceTab tab, QWidget* parent)
{
    switch (tab) {
    case WorkspaceTab::telemetry: return new LiveTelemetryView(m_store, parent);
    case WorkspaceTab::control: return new RemoteControlView(m_store, parent);
    case WorkspaceTab::config: return new HostConfigStudioView(m_store, m_studioDraft, parent);
    case WorkspaceTab::tunnels: return new PortForwardMatrixView(m_store, parent);
    case WorkspaceTab::pairing: return new PairingAndGuideView(m_store, parent);
    }
    return nullptr;
}

MainControlCenterView::MainControlCenterView(AppStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_sidebarSlot(new MaterialPanel(this)), m_detailArea(new QWidget(this)),
      m_tabRail(new MainTabRail(m_detailArea)), m_probing(new ProbingIndicator(m_detailArea)),
      m_scrollArea(new QScrollArea(m_detailArea)), m_tabLayout(nullptr), m_toast(new MainToast(m_detailArea)),
      m_studioDraft(std::make_shared<HostConfigDraft>())
{
    setObjectName(QStringLiteral("mainControlCenter"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    row->setSpacing(Spacing::none);
    m_sidebarSlot->setObjectName(QStringLiteral("sidebarSlot"));
    m_sidebarSlot->setFixedWidth(sidebarWidth);
    auto* sidebarLayout = new QVBoxLayout(m_sidebarSlot);
    sidebarLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    sidebarLayout->setSpacing(Spacing::none);
    row->addWidget(m_sidebarSlot);
    auto* separator = new Rule(QColor(255, 255, 255, 31), Qt::Vertical, this);
    separator->setObjectName(QStringLiteral("sidebarSeparator"));
    row->addWidget(separator);
    m_detailArea->setObjectName(QStringLiteral("detailArea"));
    row->addWidget(m_detailArea, 1);

    auto* detail = new QVBoxLayout(m_detailArea);
    detail->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    detail->setSpacing(Spacing::none);
    detail->addLayout(buildHeader());
    auto* rule = new Rule(QColor(255, 255, 255, 26), Qt::Horizontal, m_detailArea);
    rule->setObjectName(QStringLiteral("headerRule"));
    detail->addWidget(rule);
    // This must come before showSelectedTab, which inserts into m_tabLayout.
    buildTabArea();
    detail->addWidget(m_scrollArea, 1);

    // The store's signals are connected before the sidebar and the first tab are built.
    followStore();
    setSidebar(buildSidebar());
    showSelectedTab();
    // Shows a toast the store already holds.
    followToast();
}

QLayout* MainControlCenterView::buildHeader()
{
    auto* header = new QHBoxLayout();
    // The rail reserves room for its shadow; the header's insets are counted from its glass.
    const QMargins railShadow = Glass::shadowMargins(10, QPointF(0, 4));
    constexpr int headerTop = 14;
    header->setContentsMargins(Padding::tab - railShadow.left(), headerTop - railShadow.top(), Padding::tab,
                               Padding::panel - railShadow.bottom());
    header->addWidget(m_tabRail);
    header->addStretch(1);
    // Centred on the rail's glass, not on its shadow. Its slot keeps the room
    // whether it shows or not, so coming and going with every probe cycle
    // repaints the indicator alone instead of laying the whole window out again.
    auto* probingSlot = new QWidget(m_detailArea);
    probingSlot->setObjectName(QStringLiteral("probingSlot"));
    auto* probingColumn = new QVBoxLayout(probingSlot);
    probingColumn->setContentsMargins(Padding::none, railShadow.top(), Padding::none, railShadow.bottom());
    probingColumn->addWidget(m_probing);
    const QSize indicator = m_probing->sizeHint();
    // The height is the shadow top plus the indicator plus the shadow bottom, the same stack as
    // the rail's box, so the indicator's centre lines up with the glass's centre.
    probingSlot->setFixedSize(indicator.width(), railShadow.top() + indicator.height() + railShadow.bottom());
    header->addWidget(probingSlot);

    // The initial state is taken from the store without animation; later changes arrive through
    // followStore.
    m_probing->setVisible(m_store.isProbingNow());
    m_tabRail->setSelectedTab(m_store.selectedTab(), false);
    connect(m_tabRail, &MainTabRail::tabClicked, this, [this](WorkspaceTab tab) {
        // Every click writes, the selected tab too: the store's tab-switch reaction runs each time.
        m_railClickInProgress = true;
        m_store.setSelectedTab(tab);
        m_railClickInProgress = false;
        m_tabRail->setSelectedTab(m_store.selectedTab(), true);
        showSelectedTab();
    });
    return header;
}

void MainControlCenterView::buildTabArea()
{
    m_scrollArea->setObjectName(QStringLiteral("tabScrollArea"));
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->viewport()->setAutoFillBackground(false);
    auto* tabArea = new QWidget();
    tabArea->setObjectName(QStringLiteral("tabArea"));
    tabArea->setAutoFillBackground(false);
    m_tabLayout = new QVBoxLayout(tabArea);
    // The cards' shadow room is part of the tab's insets and gaps, not added to them.
    m_tabLayout->setContentsMargins(ConcentricContentCard::insetMargins(Padding::tab));
    m_tabLayout->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    // The trailing stretch keeps the tab view, which is inserted at index 0, at the top when it is
    // shorter than the viewport.
    m_tabLayout->addStretch(1);
    m_scrollArea->setWidget(tabArea);
    // The backdrop shows through the tab area (setWidget turns filling on).
    tabArea->setAutoFillBackground(false);
}

QWidget* MainControlCenterView::buildSidebar()
{
    // Built with the slot as its parent; setSidebar then adds it to the slot's layout. Its
    // settings button becomes the popover's default anchor.
    auto* sidebar = new HostSidebarView(m_store, m_sidebarSlot);
    connect(sidebar, &HostSidebarView::newHostRequested, this, [this] { setShowNewHostSheet(true); });
    connect(sidebar, &HostSidebarView::settingsPopoverToggleRequested, this,
            &MainControlCenterView::toggleSettingsPopover);
    connect(sidebar, &HostSidebarView::deleteHostRequested, this,
            [this](const SSHHostConfig& host) { setPendingDeleteHost(host); });
    setSettingsAnchor(sidebar->settingsButton());
    return sidebar;
}

void MainControlCenterView::followStore()
{
    // Only the rail's own clicks glide the pill; every other writer moves it at once.
    connect(&m_store, &AppStore::selectedTabChanged, this, [this] {
        m_tabRail->setSelectedTab(m_store.selectedTab(), m_railClickInProgress);
        showSelectedTab();
    });
    connect(&m_store, &AppStore::isProbingNowChanged, this, [this] {
        // Comparing first leaves the indicator alone when nothing changed; isVisibleTo reads the
        // indicator's own flag even while this view is hidden.
        if (m_probing->isVisibleTo(this) != m_store.isProbingNow())
            m_probing->setVisible(m_store.isProbingNow());
    });
    connect(&m_store, &AppStore::toastChanged, this, &MainControlCenterView::followToast);
    // A change to either pending flag runs the same consumer, which checks both.
    connect(&m_store, &AppStore::pendingNewHostRequestChanged, this,
            &MainControlCenterView::consumePendingMenuRequests);
    connect(&m_store, &AppStore::pendingSettingsRequestChanged, this,
            &MainControlCenterView::consumePendingMenuRequests);
    connect(m_toast, &MainToast::presenceChanged, this, &MainControlCenterView::placeToast);
    // The studio's draft ends with its host's selection, shown or not.
    connect(&m_store, &AppStore::selectedHostIDChanged, this, [this] { m_studioDraft->endIfDeselected(m_store); });
    connect(&m_store, &AppStore::hostsChanged, this, [this] { m_studioDraft->endIfDeselected(m_store); });
}

MainControlCenterView::~MainControlCenterView()
{
    // Dialogs and popups are top-level children; they go with the content.
    delete m_deleteDialog;
    delete m_sheet;
    delete m_popover;
}

void MainControlCenterView::setSidebar(QWidget* sidebar)
{
    // Passing the current sidebar does nothing. Any other value deletes the old sidebar first, and
    // null leaves the slot empty.
    if (sidebar == m_sidebar)
        return;
    delete m_sidebar;
    m_sidebar = sidebar;
    if (sidebar) {
        sidebar->setParent(m_sidebarSlot);
        m_sidebarSlot->layout()->addWidget(sidebar);
    }
}

void MainControlCenterView::showSelectedTab()
{
    const WorkspaceTab tab = m_store.selectedTab();
    // Returns early for the tab already shown, so repeated writes of the same tab keep the view
    // and its state.
    if (m_shownTab == tab)
        return;
    m_shownTab = tab;
    if (m_tabView) {
        // Later, not now: the write may come from inside the old tab's own handler.
        m_tabLayout->removeWidget(m_tabView);
        m_tabView->hide();
        m_tabView->deleteLater();
        m_tabView = nullptr;
    }
    // Built inside the scroll area's widget and inserted at index 0, above the stretch.
    QWidget* view = buildTabView(tab, m_scrollArea->widget());
    m_tabView = view;
    m_tabLayout->insertWidget(0, view);
    view->show();
    // Each new tab starts scrolled to the top.
    m_scrollArea->verticalScrollBar()->setValue(0);
}

void MainControlCenterView::followToast()
{
    // The toast is presented or dismissed, and then placed again because its text changes its
    // size.
    if (const auto& message = m_store.toastMessage())
        m_toast->present(QString::fromStdString(*message), m_store.toastIsError());
    else
        m_toast->dismiss();
    placeToast();
}

void MainControlCenterView::placeToast()
{
    // At most about 70 % of the window, and never past the detail area's side insets.
    m_toast->setWidthLimit(std::min(int(window()->width() * toastWidthShare), m_detailArea->width() - 2 * 22));
    m_toast->resize(m_toast->sizeHint());
    // positionIn picks the spot from the detail area's size; raise keeps the toast above the
    // scroll area.
    m_toast->move(m_toast->positionIn(m_detailArea->size()));
    m_toast->raise();
}

void MainControlCenterView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeToast();
}

void MainControlCenterView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    placeToast();
    // Only the first show consumes menu requests; later shows just place the toast again.
    if (!m_hasBeenShown) {
        m_hasBeenShown = true;
        consumePendingMenuRequests();
    }
}

void MainControlCenterView::consumePendingMenuRequests()
{
    // A request made before the window first showed waits for that moment.
    if (!m_hasBeenShown)
        return;
    // Resetting a flag signals a change, which lands here again; that run waits
    // for this one, so the sheet always comes before the popover.
    if (m_consumingMenuRequests) {
        m_consumeMenuRequestsAgain = true;
        return;
    }
    m_consumingMenuRequests = true;
    // For example, clearing the new-host flag makes the store signal. The nested call sets
    // m_consumeMenuRequestsAgain and returns, and this pass then handles the settings flag. The
    // loop runs once more, finds both flags clear and stops.
    do {
        m_consumeMenuRequestsAgain = false;
        if (m_store.pendingNewHostRequest()) {
            m_store.setPendingNewHostRequest(false);
            setShowNewHostSheet(true);
        }
        if (m_store.pendingSettingsRequest()) {
            m_store.setPendingSettingsRequest(false);
            setShowSettingsPopover(true);
        }
    } while (m_consumeMenuRequestsAgain);
    m_consumingMenuRequests = false;
}

void MainControlCenterView::setShowNewHostSheet(bool show)
{
    // A request for the state already in effect does nothing.
    if (show == m_showNewHostSheet)
        return;
    m_showNewHostSheet = show;
    if (!show) {
        if (m_sheet) {
            // m_sheet is cleared before close, so if closing emits finished, the handler below
            // sees another sheet and does nothing.
            QDialog* sheet = m_sheet;
            m_sheet = nullptr;
            sheet->close();
            sheet->deleteLater();
        }
        return;
    }
    // Built afresh on every presentation, so its fields start from their defaults.
    QDialog* sheet = new NewHostSheet(m_store, window());
    m_sheet = sheet;
    sheet->setObjectName(QStringLiteral("newHostSheet"));
    // Window-modal and started with open(), so the call returns at once and the result arrives
    // through finished.
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_sheet != sheet)
            return;
        m_sheet = nullptr;
        m_showNewHostSheet = false;
        sheet->deleteLater();
        // A settings popover requested while the sheet was up was held back by
        // presentSettingsPopover, and it appears now.
        if (m_showSettingsPopover)
            presentSettingsPopover();
    });
    sheet->open();
}

void MainControlCenterView::setShowSettingsPopover(bool show)
{
    if (show == m_showSettingsPopover)
        return;
    m_showSettingsPopover = show;
    if (show)
        presentSettingsPopover();
    else if (m_popover) {
        // Cleared before close, so the Hide that close causes no longer matches m_popover in
        // eventFilter.
        QWidget* popover = m_popover;
        m_popover = nullptr;
        popover->close();
        popover->deleteLater();
    }
}

void MainControlCenterView::presentSettingsPopover()
{
    // A popup cannot live beside a window-modal sheet; it follows once the sheet is closed.
    if (m_popover || (m_sheet && m_sheet->isVisible()))
        return;
    QWidget* popover = new SettingsPopoverView(m_store, this);
    m_popover = popover;
    popover->setObjectName(QStringLiteral("settingsPopover"));
    // As a Popup it closes itself on a click outside; the filter installed below sees its Hide.
    popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    popover->installEventFilter(this);
    placePopover();
    popover->show();
}

void MainControlCenterView::toggleSettingsPopover(QWidget* anchor)
{
    if (anchor)
        setSettingsAnchor(anchor);
    // A null anchor keeps the previous one.
    setShowSettingsPopover(!m_showSettingsPopover);
}

void MainControlCenterView::setSettingsAnchor(QWidget* anchor) { m_settingsAnchor = anchor; }

void MainControlCenterView::placePopover()
{
    if (!m_popover)
        return;
    // The size is known before show from the hint, and is never less than the minimum size.
    const QSize size = m_popover->sizeHint().expandedTo(m_popover->minimumSize());
    // Above the settings button, centred on it (its arrow would sit on the button's top edge).
    QRect anchor = m_settingsAnchor
                       ? QRect(m_settingsAnchor->mapToGlobal(QPoint(0, 0)), m_settingsAnchor->size())
                       : QRect(m_sidebarSlot->mapToGlobal(QPoint(16, m_sidebarSlot->height() - 16)), QSize(1, 1));
    // The popover goes above the anchor with a 6-px gap. A 30×30 button at (100, 800), whose
    // centre x is 114, and a 280×200 popover give left 114 − 140 = −26 and top 800 − 200 − 6 =
    // 594; the clamp below then moves the left edge onto the screen.
    QRect frame(QPoint(anchor.center().x() - size.width() / 2, anchor.top() - size.height() - 6), size);
    if (const QScreen* screen = m_popover->screen() ? m_popover->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // Without room above, the popover flips below the anchor with the same gap. Both axes are
        // then clamped, and the max keeps the clamp range valid when the popover is larger than
        // the screen.
        if (frame.top() < available.top())
            frame.moveTop(anchor.bottom() + 6);
        frame.moveLeft(std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() - size.width())));
        frame.moveTop(std::clamp(frame.top(), available.top(), std::max(available.top(), available.bottom() - size.height())));
    }
    m_popover->setGeometry(frame);
}

bool MainControlCenterView::eventFilter(QObject* watched, QEvent* event)
{
    // A popup closes itself on an outside click; the flag follows.
    if (watched == m_popover && event->type() == QEvent::Hide && m_showSettingsPopover) {
        QWidget* popover = m_popover;
        m_popover = nullptr;
        m_showSettingsPopover = false;
        popover->deleteLater();
    }
    return QWidget::eventFilter(watched, event);
}

void MainControlCenterView::setPendingDeleteHost(std::optional<SSHHostConfig> host)
{
    // The old dialog is disconnected before it closes, so its finished signal cannot reach the
    // handler below and delete a host.
    if (m_deleteDialog) {
        QMessageBox* old = m_deleteDialog;
        m_deleteDialog = nullptr;
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
    m_pendingDeleteHost = std::move(host);
    // nullopt only closes any open dialog.
    if (!m_pendingDeleteHost)
        return;

    const std::string alias = m_pendingDeleteHost->primaryAlias();
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("deleteConfirmation"));
    dialog->setIcon(QMessageBox::Warning);
    // Plain text keeps an alias from being read as markup.
    dialog->setTextFormat(Qt::PlainText);
    const QString title = QStringLiteral("确定删除主机「") + QString::fromStdString(alias) + QStringLiteral("」？");
    dialog->setWindowTitle(PlainText::windowTitle(title));
    dialog->setText(PlainText::shown(title));
    QPushButton* remove = dialog->addButton(QStringLiteral("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("deleteConfirmButton"));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("deleteCancelButton"));
    // Cancel is both the default and the escape button, so neither Return nor Escape deletes.
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    dialog->setWindowModality(Qt::WindowModal);
    m_deleteDialog = dialog;
    // The host the dialog was opened for, whatever is selected by the time it closes.
    const Uuid hostID = m_pendingDeleteHost->id;
    connect(dialog, &QMessageBox::finished, this, [this, dialog, remove, hostID] {
        if (m_deleteDialog != dialog)
            return;
        m_deleteDialog = nullptr;
        // Only a click on the delete button confirms; closing the dialog any other way leaves the
        // host in place.
        const bool confirmed = dialog->clickedButton() == remove;
        m_pendingDeleteHost.reset();
        dialog->deleteLater();
        // The deletion comes last, after the dialog state is reset, because deleteHost changes the
        // store, whose signals reach this view.
        if (confirmed)
            m_store.deleteHost(hostID);
    });
    dialog->open();
}

void MainControlCenterView::paintEvent(QPaintEvent*)
{
    // Fills the whole view with the same ultra-thin material as the sidebar panel.
    QPainter painter(this);
    painter.fillRect(rect(), Glass::materialColor(Glass::Material::ultraThin));
}

} // namespace tw
