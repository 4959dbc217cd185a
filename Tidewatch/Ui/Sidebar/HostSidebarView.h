#pragma once

// The host sidebar: brand header (with a lasting notice while ~/.ssh/config
// cannot be read), the Tailscale header card, the scrolling
// list of configured hosts and importable tailnet peers, and the bottom bar
// with the new-host, refresh and settings buttons.
//
// It keeps no state of its own: the list follows the store through
// HostSidebarModel; the new-host sheet, the settings popover and the delete
// confirmation belong to the window content, which hears of them through
// the sidebar's signals.
// Every action looks its host up by id when it runs.

#include "TidewatchCore/Model/Models.h"

#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <string_view>

class QLabel;
class QLayout;
class QMenu;

namespace tw {

class AppStore;
class HostSidebarModel;
class LiquidGlassButton;
class LivePulseDot;

// The symbol of a tailnet peer's system (first match of its lower-cased OS text).
Symbol peerIcon(const TailscalePeer& peer);

// Paints the list's rows; a click on a peer row's "导入" is reported, not handled.
class HostSidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The "导入" capsule of a peer row whose item rectangle is itemRect.
    static QRectF importButtonRect(const QRect& itemRect);
    // The row's own rectangle inside its item (the list's side insets and the gap below removed).
    static QRectF rowRect(const QRect& itemRect, double gapAfter);

signals:
    void importClicked(int row);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

// The Tailscale header card; follows tailscaleChanged.
class TailscaleHeaderCard : public QWidget {
    Q_OBJECT

public:
    explicit TailscaleHeaderCard(AppStore& store, QWidget* parent = nullptr);

    LivePulseDot* dot() const { return m_dot; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    LiquidGlassButton* button() const { return m_button; }
    QLabel* suffixPill() const { return m_suffix; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    AppStore& m_store;
    LivePulseDot* m_dot;
    QLabel* m_title;
    QLabel* m_subtitle;
    LiquidGlassButton* m_button;
    QLabel* m_suffix;
};

class HostSidebarView : public QWidget {
    Q_OBJECT

public:
    explicit HostSidebarView(AppStore& store, QWidget* parent = nullptr);

    QListView* list() const { return m_list; }
    HostSidebarModel* model() const { return m_model; }
    TailscaleHeaderCard* tailscaleCard() const { return m_card; }
    LiquidGlassButton* newHostButton() const { return m_newHost; }
    LiquidGlassButton* refreshButton() const { return m_refresh; }
    LiquidGlassButton* settingsButton() const { return m_settings; }
    // Shown while ~/.ssh/config cannot be read; its text says why.
    QWidget* configProblemNotice() const { return m_configNotice; }
    QLabel* configProblemText() const { return m_configNoticeText; }

    // The context menu of a host row (objectName "hostContextMenu"), owned by the caller.
    QMenu* contextMenuFor(const Uuid& hostID, QWidget* parent = nullptr);

signals:
    void newHostRequested();
    // anchor: the settings button the popover points at.
    void settingsPopoverToggleRequested(QWidget* anchor);
    void deleteHostRequested(const tw::SSHHostConfig& host);

private:
    QWidget* buildBrandHeader();
    QWidget* buildConfigProblemNotice(QWidget* parent);
    void followConfigProblem();
    void buildList();
    QLayout* buildBottomBar();

    void selectRow(const QModelIndex& index);
    void openTerminalForRow(const QModelIndex& index);
    void importPeerAt(int row);
    void showContextMenu(const QPoint& position);

    AppStore& m_store;
    HostSidebarModel* m_model;
    QListView* m_list;
    TailscaleHeaderCard* m_card;
    LiquidGlassButton* m_newHost;
    LiquidGlassButton* m_refresh;
    LiquidGlassButton* m_settings;
    QWidget* m_configNotice = nullptr;
    QLabel* m_configNoticeText = nullptr;
    QString m_configNoticeReason;
};

} // namespace tw
