#pragma once

// The whole content of the main window: the 268-point sidebar slot, a 1-point
// separator, and the detail area with the tab rail, the probing indicator, the
// selected tab's view in a scroll area and the toast. It owns the modal state
// the sidebar and the main menu reach: the new-host sheet, the settings popover
// and the delete confirmation.
//
// It builds the sidebar, the selected tab's view, the sheet and the popover
// itself; the sidebar's signals for "新建主机", the settings button and
// "删除主机…" land in setShowNewHostSheet(true), toggleSettingsPopover(anchor)
// and setPendingDeleteHost(host).
//
// A tab's view is built afresh each time its tab is shown. The configuration
// tab's draft is the exception that lives here instead: typed, unsaved edits
// stay across tab switches and a hidden window for as long as their host
// stays selected.

#include "TidewatchCore/Model/Models.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLayout;
class QScrollArea;
class QVBoxLayout;

namespace tw {

class AppStore;
class MainTabRail;
class MainToast;
class ProbingIndicator;
struct HostConfigDraft;

class MainControlCenterView : public QWidget {
    Q_OBJECT

public:
    static constexpr int sidebarWidth = 268;

    explicit MainControlCenterView(AppStore& store, QWidget* parent = nullptr);
    ~MainControlCenterView() override;

    AppStore& store() const { return m_store; }

    // The sidebar's slot (objectName "sidebarSlot"); the widget replaces any earlier one.
    QWidget* sidebarSlot() const { return m_sidebarSlot; }
    void setSidebar(QWidget* sidebar);

    bool showNewHostSheet() const { return m_showNewHostSheet; }
    void setShowNewHostSheet(bool show);
    bool showSettingsPopover() const { return m_showSettingsPopover; }
    void setShowSettingsPopover(bool show);
    // The settings button's toggle; anchor is the button the popover points at.
    void toggleSettingsPopover(QWidget* anchor);
    void setSettingsAnchor(QWidget* anchor);

    const std::optional<SSHHostConfig>& pendingDeleteHost() const { return m_pendingDeleteHost; }
    // Opens the confirmation for host; none closes it.
    void setPendingDeleteHost(std::optional<SSHHostConfig> host);

    // The selected tab's view.
    QWidget* currentTabView() const { return m_tabView; }
    QDialog* newHostSheet() const { return m_sheet; }
    QWidget* settingsPopover() const { return m_popover; }
    QMessageBox* deleteConfirmation() const { return m_deleteDialog; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLayout* buildHeader();
    void buildTabArea();
    QWidget* buildSidebar();
    void followStore();

    // The view a tab shows, new on every call.
    QWidget* buildTabView(WorkspaceTab tab, QWidget* parent);
    void showSelectedTab();
    void consumePendingMenuRequests();
    void followToast();
    void placeToast();
    void placePopover();
    void presentSettingsPopover();

    AppStore& m_store;
    QWidget* m_sidebarSlot;
    QPointer<QWidget> m_sidebar;
    QWidget* m_detailArea;
    MainTabRail* m_tabRail;
    ProbingIndicator* m_probing;
    QScrollArea* m_scrollArea;
    QVBoxLayout* m_tabLayout;
    MainToast* m_toast;
    QPointer<QWidget> m_tabView;
    std::optional<WorkspaceTab> m_shownTab;
    std::shared_ptr<HostConfigDraft> m_studioDraft;

    bool m_hasBeenShown = false;
    bool m_railClickInProgress = false;
    bool m_consumingMenuRequests = false;
    bool m_consumeMenuRequestsAgain = false;
    bool m_showNewHostSheet = false;
    bool m_showSettingsPopover = false;
    std::optional<SSHHostConfig> m_pendingDeleteHost;
    QPointer<QDialog> m_sheet;
    QPointer<QWidget> m_popover;
    QPointer<QWidget> m_settingsAnchor;
    QPointer<QMessageBox> m_deleteDialog;
};

} // namespace tw
