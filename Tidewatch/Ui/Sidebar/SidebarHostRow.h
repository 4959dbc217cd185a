#pragma once

// One configured host as the sidebar draws it: icon tile, alias with the
// tunnel mark, address line and the status badge, on its rounded background.
// A plain value: it points at the records it was built from and holds no state,
// so the list can make one for each row it paints.

#include "TidewatchCore/Model/Models.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <string_view>

class QPainter;

namespace tw {

struct SidebarHostRow {
    const SSHHostConfig& host;
    const HostProbeSnapshot* probe = nullptr;
    const TunnelRuntimeState* tunnel = nullptr;
    bool isSelected = false;

    // unknown without a probe.
    ProbeHealth health() const;
    const QColor& color() const;
    QString badgeText() const;
    // The primary alias as the row shows it (PlainText::shown).
    QString aliasText() const;
    // user@HostName, or the HostName alone: what the file says, not the probed
    // address, as the row shows it.
    QString addressLine() const;
    Symbol iconName() const;
    // The bolt after the alias: only while the tunnel's process runs.
    bool showsTunnelMark() const;

    // What of the row follows the host's probe and tunnel: two rows with the
    // same look draw alike for the same host and selection.
    struct Look {
        ProbeHealth health = ProbeHealth::unknown;
        QString badge;
        bool tunnelMark = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const { return {health(), badgeText(), showsTunnelMark()}; }

    // The row's height without the gap below it.
    static double height();
    void paint(QPainter& painter, const QRectF& rect) const;
};

} // namespace tw
