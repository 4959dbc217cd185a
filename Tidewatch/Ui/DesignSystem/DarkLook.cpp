#include "Ui/DesignSystem/DarkLook.h"

#include "Ui/DesignSystem/KitStyle.h"
#include "Ui/DesignSystem/Symbols.h"

#include <QApplication>
#include <QPalette>
#include <QPixmapCache>

namespace tw::DarkLook {

namespace {

QStringList familiesFor(FontDesign design)
{
    // CJK texts come from WenQuanYi; Latin text and digits from DejaVu; the
    // emoji of the scripts and messages (✅ ❌ …) from Noto Color Emoji. The
    // monospaced design takes the same CJK face: its Mono twin differs only in
    // Latin letters, which DejaVu Sans Mono draws, and a second face of the
    // collection would map the whole file again and keep glyph caches of its own.
    if (design == FontDesign::monospaced)
        return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("WenQuanYi Micro Hei"),
                QString::fromLatin1(emojiFamily)};
    return {QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei"), QString::fromLatin1(emojiFamily)};
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(30, 34, 44);
    const QColor base(22, 25, 33);
    const QColor text(235, 237, 242);
    const QColor dim(150, 155, 168);
    const QColor highlight(46, 194, 250);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(36, 40, 51));
    p.setColor(QPalette::ToolTipBase, QColor(44, 48, 60));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(44, 48, 60));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(255, 90, 100));
    p.setColor(QPalette::Light, QColor(70, 75, 90));
    p.setColor(QPalette::Midlight, QColor(56, 60, 74));
    p.setColor(QPalette::Mid, QColor(40, 44, 55));
    p.setColor(QPalette::Dark, QColor(18, 20, 26));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, QColor(10, 14, 20));
    p.setColor(QPalette::Link, highlight);
    p.setColor(QPalette::LinkVisited, QColor(97, 138, 250));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(110, 114, 126));
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 75, 90));
    return p;
}

} // namespace

QStringList fontFamilies(FontDesign design) { return familiesFor(design); }

double pointSizeFor(double points) { return points * 72.0 / 96.0; }

QFont designFont(double points, QFont::Weight weight, FontDesign design)
{
    QFont font;
    font.setFamilies(familiesFor(design));
    font.setPointSizeF(pointSizeFor(points));
    font.setWeight(weight);
    if (design == FontDesign::monospaced)
        font.setStyleHint(QFont::Monospace);
    return font;
}

void apply(QApplication& application)
{
    application.setStyle(new KitStyle);
    application.setPalette(darkPalette());
    application.setFont(designFont(13));
    Symbols::ensureFontLoaded();
    // Shadows, solid fills and solid borders are cached as small slices of a few
    // kilobytes each; what is cached whole is the gradient borders (about a
    // megabyte for a card of a maximised window) and the snapshot scenes' round
    // glows. Ten megabytes hold a tab's worth; older pictures are painted again
    // when needed rather than kept.
    QPixmapCache::setCacheLimit(10 * 1024);
}

} // namespace tw::DarkLook
