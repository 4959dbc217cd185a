/*
 * Maps the store's host and peer lists onto flat rows: row 0 is the host caption, rows 1..n the
 * hosts (or a single hint row), then the peer caption and the peers while there are any. Both
 * lists are kept as copies, and store signals go to follow methods. When ids or their order
 * change, these reset the model; otherwise they emit dataChanged for each changed row. Probe and
 * tunnel changes are checked against m_shownLook, so a row repaints only when its look changes.
 * m_rowOfHost and m_shownLook are rebuilt whenever m_hosts is replaced.
 */
#include "Ui/Sidebar/HostSidebarModel.h"

#include "Store/AppStore.h"
#include "Ui/DesignSystem/PlainText.h"

#include <algorithm>

namespace tw {

namespace {

// True only when both lists have the same length and equal keys in the same order; the
// four-iterator std::equal returns false on a length difference.
template <typename Item, typename Key>
bool sameKeys(const std::vector<Item>& a, const std::vector<Item>& b, Key key)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const Item& x, const Item& y) { return key(x) == key(y); });
}

} // namespace

HostSidebarModel::HostSidebarModel(AppStore& store, QObject* parent) : QAbstractListModel(parent), m_store(store)
{
    // The copies and the index are filled before any signal is connected, so the first follow call
    // compares against real data.
    m_hosts = store.sshHosts();
    m_peers = store.unconfiguredTailscalePeers();
    rebuildIndex();
    if (const auto selected = store.selectedHost())
        m_highlighted = selected->id;

    connect(&store, &AppStore::probeChanged, this, &HostSidebarModel::followHostRecords);
    connect(&store, &AppStore::tunnelChanged, this, &HostSidebarModel::followHostRecords);
    connect(&store, &AppStore::hostsChanged, this, [this] {
        followHosts();
        followPeers();
        followSelection();
    });
    connect(&store, &AppStore::tailscaleChanged, this, &HostSidebarModel::followPeers);
    // Row 1 is the hint only while there are no hosts, and the hint shows the load problem, so
    // only then does it need repainting.
    connect(&store, &AppStore::configLoadProblemChanged, this, [this] {
        if (m_hosts.empty())
            emit dataChanged(index(1), index(1));
    });
    connect(&store, &AppStore::selectedHostIDChanged, this, &HostSidebarModel::followSelection);
}

int HostSidebarModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // With 3 hosts and 2 peers: 1 + 3 + 1 + 2 = 7 rows. With neither: the caption and the hint, 2.
    return 1 + hostSectionRows() + (m_peers.empty() ? 0 : 1 + int(m_peers.size()));
}

HostSidebarModel::RowKind HostSidebarModel::kind(int row) const
{
    // Row 0, and any negative row, reads as the host caption.
    if (row <= 0)
        return RowKind::hostCaption;
    if (row <= hostSectionRows())
        return m_hosts.empty() ? RowKind::emptyHint : RowKind::host;
    return row == peerCaptionRow() ? RowKind::peerCaption : RowKind::peer;
}

const SSHHostConfig* HostSidebarModel::host(int row) const
{
    // Rows 1..n map to index row - 1. With no hosts, row 1 is the hint, so this returns none
    // there.
    if (row < 1 || row > int(m_hosts.size()))
        return nullptr;
    return &m_hosts[std::size_t(row - 1)];
}

const TailscalePeer* HostSidebarModel::peer(int row) const
{
    // With 3 hosts the peer caption is row 4, so row 5 gives at = 0, the first peer.
    const int at = row - peerCaptionRow() - 1;
    if (m_peers.empty() || at < 0 || at >= int(m_peers.size()))
        return nullptr;
    return &m_peers[std::size_t(at)];
}

std::optional<int> HostSidebarModel::rowOfHost(const Uuid& id) const
{
    const auto found = m_rowOfHost.find(id);
    if (found == m_rowOfHost.end())
        return std::nullopt;
    return found->second;
}

const HostProbeSnapshot* HostSidebarModel::probe(const Uuid& id) const
{
    const auto& probes = m_store.probesByHostID();
    const auto found = probes.find(id);
    // Points into the store's map itself, so the record is read fresh each time a row is painted.
    return found == probes.end() ? nullptr : &found->second;
}

const TunnelRuntimeState* HostSidebarModel::tunnel(const Uuid& id) const
{
    const auto& tunnels = m_store.tunnelsByHostID();
    const auto found = tunnels.find(id);
    return found == tunnels.end() ? nullptr : &found->second;
}

double HostSidebarModel::gapAfter(int row) const
{
    const int last = rowCount() - 1;
    // The last row has no gap below it. With 3 hosts and no peers, row 3 gets 0; with peers it
    // gets 14.
    if (row >= last)
        return 0;
    // The last row of the host section, with the import section below it.
    if (row == hostSectionRows())
        return 14;
    return 6;
}

Qt::ItemFlags HostSidebarModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const RowKind rowKind = kind(index.row());
    // Only host and peer rows are enabled; captions and the hint take no interaction.
    if (rowKind == RowKind::host || rowKind == RowKind::peer)
        return Qt::ItemIsEnabled;
    return Qt::NoItemFlags;
}

QString HostSidebarModel::peerName(const TailscalePeer& peer)
{
    return PlainText::shown(QString::fromStdString(peer.shortDNSName()));
}

QString HostSidebarModel::peerLine(const TailscalePeer& peer)
{
    return PlainText::shown(QString::fromStdString(peer.ipv4() + " · " + peer.os));
}

QVariant HostSidebarModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const int row = index.row();
    switch (kind(row)) {
    case RowKind::hostCaption:
        return role == Qt::DisplayRole ? QVariant(QString::fromUtf8(hostCaption)) : QVariant();
    case RowKind::emptyHint:
        if (role != Qt::DisplayRole)
            return {};
        // An unreadable file is no empty one: say why the list is empty.
        if (const auto& problem = m_store.configLoadProblem())
            return PlainText::shownLines(QString::fromStdString(*problem));
        return QString::fromUtf8(emptyHint);
    case RowKind::peerCaption:
        return role == Qt::DisplayRole ? QVariant(QString::fromUtf8(peerCaption)) : QVariant();
    case RowKind::host:
        if (role == Qt::DisplayRole)
            return SidebarHostRow{*host(row)}.aliasText();
        if (role == Qt::ToolTipRole)
            return QString::fromUtf8(hostToolTip);
        return {};
    case RowKind::peer:
        if (role == Qt::DisplayRole)
            return peerName(*peer(row));
        return {};
    }
    return {};
}

SidebarHostRow::Look HostSidebarModel::lookOf(const SSHHostConfig& host) const
{
    // Highlight is left out (false), so a selection change never counts as a change of look.
    return SidebarHostRow{host, probe(host.id), tunnel(host.id), false}.look();
}

void HostSidebarModel::followHostRecords(const Uuid& id)
{
    const auto row = rowOfHost(id);
    if (!row)
        return;
    SidebarHostRow::Look look = lookOf(*host(*row));
    // operator[] would add an entry for a missing id; the rowOfHost check above limits this to
    // listed hosts.
    SidebarHostRow::Look& shown = m_shownLook[id];
    if (look == shown)
        return;
    shown = std::move(look);
    repaintHost(id);
}

void HostSidebarModel::repaintHost(const Uuid& id)
{
    if (const auto row = rowOfHost(id)) {
        const QModelIndex at = index(*row);
        emit dataChanged(at, at);
    }
}

void HostSidebarModel::rebuildIndex()
{
    m_rowOfHost.clear();
    m_rowOfHost.reserve(m_hosts.size());
    m_shownLook.clear();
    for (std::size_t i = 0; i < m_hosts.size(); ++i) {
        // Host rows sit one below their vector index because of the caption row.
        m_rowOfHost.emplace(m_hosts[i].id, int(i) + 1);
        m_shownLook.emplace(m_hosts[i].id, lookOf(m_hosts[i]));
    }
}

void HostSidebarModel::followHosts()
{
    std::vector<SSHHostConfig> current = m_store.sshHosts();
    // Any change in ids or their order resets the model and rebuilds both maps. Otherwise only
    // hosts whose records differ get a dataChanged for their row.
    if (!sameKeys(current, m_hosts, [](const SSHHostConfig& h) { return h.id; })) {
        beginResetModel();
        m_hosts = std::move(current);
        rebuildIndex();
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (current[i] == m_hosts[i])
            continue;
        m_hosts[i] = std::move(current[i]);
        const QModelIndex at = index(int(i) + 1);
        emit dataChanged(at, at);
    }
}

void HostSidebarModel::followPeers()
{
    std::vector<TailscalePeer> current = m_store.unconfiguredTailscalePeers();
    // A peer reset leaves the host index alone, since peers sit below every host row.
    if (!sameKeys(current, m_peers, [](const TailscalePeer& p) { return p.id; })) {
        beginResetModel();
        m_peers = std::move(current);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (current[i] == m_peers[i])
            continue;
        m_peers[i] = std::move(current[i]);
        // Peer i is row peerCaptionRow + 1 + i: with 3 hosts, peer 0 is row 5.
        const QModelIndex at = index(peerCaptionRow() + 1 + int(i));
        emit dataChanged(at, at);
    }
}

void HostSidebarModel::followSelection()
{
    std::optional<Uuid> next;
    // The selected id counts only if it is in the list. Otherwise the first host is highlighted,
    // or none when there are no hosts.
    if (const auto& selected = m_store.selectedHostID(); selected && m_rowOfHost.count(*selected))
        next = selected;
    else if (!m_hosts.empty())
        next = m_hosts.front().id;
    if (next == m_highlighted)
        return;
    const std::optional<Uuid> previous = m_highlighted;
    m_highlighted = next;
    // Both the old and the new highlighted rows repaint, so the highlight moves without a full
    // refresh.
    if (previous)
        repaintHost(*previous);
    if (next)
        repaintHost(*next);
}

} // namespace tw
