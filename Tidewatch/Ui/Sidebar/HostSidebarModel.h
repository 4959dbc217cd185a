#pragma once

// The sidebar's scrolling list as one model: the caption of the configured
// hosts, one row per host (or the hint when there is none), then, while there
// are importable tailnet peers, their caption and one row per peer.
//
// Host rows are keyed by the host's id. A probe or tunnel change of one host
// repaints that row alone, and only when it changes what the row shows (a new
// probe of a refused port every cycle does not); the rows are rebuilt only
// when the host list or the peer list changes its members or order. Probe and
// tunnel records are read from the store when a row is painted, so nothing is
// copied per change.

#include "Ui/Sidebar/SidebarHostRow.h"

#include "TidewatchCore/Model/Models.h"

#include <QAbstractListModel>

#include <optional>
#include <unordered_map>
#include <vector>

namespace tw {

class AppStore;

class HostSidebarModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum class RowKind { hostCaption, host, emptyHint, peerCaption, peer };

    static constexpr const char* hostCaption = "已配置 SSH 主机";
    static constexpr const char* emptyHint = "暂无主机配置，可点击下方导入或新建";
    static constexpr const char* peerCaption = "Tailscale 可导入节点";
    static constexpr const char* hostToolTip = "单击选择 · 双击直接打开终端 SSH · 右键更多操作";

    explicit HostSidebarModel(AppStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    RowKind kind(int row) const;
    // The host or peer of a row, none for other rows.
    const SSHHostConfig* host(int row) const;
    const TailscalePeer* peer(int row) const;
    // What a peer's row shows: its short DNS name, and its IPv4 address with
    // its system (PlainText::shown).
    static QString peerName(const TailscalePeer& peer);
    static QString peerLine(const TailscalePeer& peer);
    std::optional<int> rowOfHost(const Uuid& id) const;
    // The store's records of a host, none when it has no entry.
    const HostProbeSnapshot* probe(const Uuid& id) const;
    const TunnelRuntimeState* tunnel(const Uuid& id) const;
    // The host drawn as selected: the selected id's host, else the first.
    bool isHighlighted(const Uuid& id) const { return m_highlighted && *m_highlighted == id; }
    // The row's gap to the next item (6 inside a section, 14 between sections).
    double gapAfter(int row) const;
    // Whether the row's height is the same whatever its data (all but the
    // hint, whose text can take several lines).
    bool keepsItsHeight(int row) const { return kind(row) != RowKind::emptyHint; }

    const std::vector<SSHHostConfig>& hosts() const { return m_hosts; }
    const std::vector<TailscalePeer>& peers() const { return m_peers; }
    AppStore& store() const { return m_store; }

private:
    int hostSectionRows() const { return m_hosts.empty() ? 1 : int(m_hosts.size()); }
    int peerCaptionRow() const { return 1 + hostSectionRows(); }
    void followHosts();
    void followPeers();
    void followSelection();
    void followHostRecords(const Uuid& id);
    void repaintHost(const Uuid& id);
    SidebarHostRow::Look lookOf(const SSHHostConfig& host) const;
    void rebuildIndex();

    AppStore& m_store;
    std::vector<SSHHostConfig> m_hosts;
    std::vector<TailscalePeer> m_peers;
    std::unordered_map<Uuid, int> m_rowOfHost;
    // What each host's row was last told to show of its probe and tunnel.
    std::unordered_map<Uuid, SidebarHostRow::Look> m_shownLook;
    std::optional<Uuid> m_highlighted;
};

} // namespace tw
