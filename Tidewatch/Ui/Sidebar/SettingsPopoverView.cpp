/*
 * Builds the settings popup and keeps its controls in step with the store's settings record. The
 * constructor builds the header, the interval slider and label, the editor segments and the four
 * switches, then hooks settingsChanged to follow() and calls it once so the controls show the
 * stored values before the first show. Each control's handler changes one field through
 * writeField, which copies the current record, sets that member and hands the whole record back to
 * the store. follow() writes the record into the controls under QSignalBlocker, so this echo does
 * not run the handlers again. paintEvent draws the panel behind the translucent, masked widget.
 */
#include "Ui/Sidebar/SettingsPopoverView.h"
#include "Ui/Windows/DesktopWindowTraits.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"

#include "Store/AppStore.h"

#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <cmath>
#include <limits>

namespace tw {

namespace {

// Slider bounds in whole seconds. follow() pins a stored value outside them to the nearest end,
// while the label still shows the stored number.
constexpr int minimumInterval = 2;
constexpr int maximumInterval = 20;

// Read-modify-write of one member through a pointer-to-member: the other fields go back as the
// store had them at this moment, not as the popover last saw them.
template <typename Field, typename Value>
void writeField(AppStore& store, Field field, Value value)
{
    TidewatchSettings settings = store.settings();
    settings.*field = value;
    store.setSettings(settings);
}

} // namespace

// The guards come before the cast because converting NaN or a double beyond long long's range is
// undefined. 9.2e18 sits just under the long long maximum (about 9.22e18), so anything at or past
// it saturates. Examples: 2.9 gives "2 秒", -3.5 gives "-3 秒" (trunc goes toward zero), NaN gives
// "0 秒".
QString SettingsPopoverView::intervalText(double seconds)
{
    // Only a record this popover did not write can hold these; they are shown
    // as what the monitoring loop makes of them (never below 2 s) rather than garbage.
    long long whole = 0;
    if (std::isnan(seconds))
        whole = 0;
    else if (seconds >= 9.2e18)
        whole = std::numeric_limits<long long>::max();
    else if (seconds <= -9.2e18)
        whole = std::numeric_limits<long long>::min();
    else
        whole = static_cast<long long>(std::trunc(seconds));
    return QString::fromStdString(text::format("%lld", whole)) + QStringLiteral(" 秒");
}

// Every child is created with this as its parent, so Qt deletes them with the popover. The raw
// member pointers stay valid for the widget's whole life.
SettingsPopoverView::SettingsPopoverView(AppStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_slider(new QSlider(Qt::Horizontal, this)), m_value(new QLabel(this)),
      m_menuBar(new ToggleSwitch(ViewText::qs(DesktopTexts::trayIconSwitch), this)),
      m_hud(new ToggleSwitch(QStringLiteral("显示桌面灵动悬浮胶囊 (HUD)"), this)),
      m_notify(new ToggleSwitch(ViewText::qs(DesktopTexts::notifySwitch), this)),
      m_hideDock(new ToggleSwitch(ViewText::qs(DesktopTexts::hideTaskbarIconSwitch), this))
{
    setObjectName(QStringLiteral("settingsPopover"));
    // As a Qt::Popup the widget is a top-level window that closes when the user clicks outside it.
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Shown as a popup without a compositor, its rounded corners would be black.
    DesktopWindowTraits::keepOutlineMask(this, [](QSize size) {
        QPainterPath outline;
        outline.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), cornerRadius, cornerRadius);
        return outline;
    });
    // Only the width is fixed. The final adjustSize() picks the height from the finished layout.
    setFixedWidth(popoverWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(Padding::popover, Padding::popover, Padding::popover, Padding::popover);
    column->setSpacing(Spacing::group);
    buildHeader(column);
    column->addLayout(buildIntervalBlock());
    column->addLayout(buildEditorRow());
    buildToggles(column);

    // Connected before the first follow(), so no store change between building and showing goes
    // unseen.
    connect(&store, &AppStore::settingsChanged, this, &SettingsPopoverView::follow);
    follow();
    // Runs after follow(), so the height is computed with the real label text in place.
    adjustSize();
}

void SettingsPopoverView::buildHeader(QVBoxLayout* column)
{
    auto* title = new QLabel(QStringLiteral("Tidewatch 偏好设置"), this);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(DarkLook::designFont(14, QFont::Bold));
    column->addWidget(title);

    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.14);"));
    column->addWidget(divider);
}

QLayout* SettingsPopoverView::buildIntervalBlock()
{
    auto* intervalBlock = new QVBoxLayout;
    intervalBlock->setSpacing(Spacing::compact);
    auto* intervalRow = new QHBoxLayout;
    auto* intervalTitle = new QLabel(QStringLiteral("自动探测频率"), this);
    intervalTitle->setFont(DarkLook::designFont(12, QFont::Medium));
    m_value->setObjectName(QStringLiteral("probeIntervalValue"));
    m_value->setFont(DarkLook::designFont(12, QFont::DemiBold, DarkLook::FontDesign::rounded));
    intervalRow->addWidget(intervalTitle);
    intervalRow->addStretch(1);
    intervalRow->addWidget(m_value);
    intervalBlock->addLayout(intervalRow);
    m_slider->setObjectName(QStringLiteral("probeIntervalSlider"));
    // Single and page steps of 1 make each key or page press move exactly one second.
    m_slider->setRange(minimumInterval, maximumInterval);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    // With tracking on, valueChanged fires on every position during a drag, so each intermediate
    // second is written to the store, not only the value at release.
    m_slider->setTracking(true);
    intervalBlock->addWidget(m_slider);
    connect(m_slider, &QSlider::valueChanged, this, [this](int seconds) {
        writeField(m_store, &TidewatchSettings::probeIntervalSeconds, double(seconds));
    });
    return intervalBlock;
}

QLayout* SettingsPopoverView::buildEditorRow()
{
    auto* editorRow = new QHBoxLayout;
    editorRow->setSpacing(Spacing::regular);
    auto* editorLabel = new QLabel(QStringLiteral("默认编辑器"), this);
    editorRow->addWidget(editorLabel);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(Spacing::none);
    // Exclusive: checking one segment unchecks the one that was on. That unchecking emits
    // toggled(false), which the handler below ignores.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    // Segment i stands for editors[i]. follow() walks the same allCases order, so m_editors[i] and
    // the enum case stay paired.
    const auto editors = allCases<PreferredEditor>();
    for (std::size_t i = 0; i < editors.size(); ++i) {
        const PreferredEditor editor = editors[i];
        const std::string_view name = rawValue(editor);
        auto* segment = new QPushButton(QString::fromUtf8(name.data(), int(name.size())), this);
        segment->setObjectName(QStringLiteral("editorSegment%1").arg(i));
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::NoFocus);
        segment->setFont(DarkLook::designFont(11, QFont::Medium));
        segment->setStyleSheet(QStringLiteral(
            "QPushButton { padding: 4px 2px; border: 1px solid rgba(255,255,255,0.16);"
            " background: rgba(255,255,255,0.05); border-radius: 0; }"
            "QPushButton:checked { background: rgba(46,194,250,0.34); border-color: rgba(46,194,250,0.55); }"));
        group->addButton(segment);
        segments->addWidget(segment);
        m_editors[i] = segment;
        connect(segment, &QAbstractButton::toggled, this, [this, editor](bool on) {
            // Only the newly checked button writes. The comparison skips a write when the store
            // already holds this editor.
            if (on && m_store.settings().preferredEditor != editor)
                writeField(m_store, &TidewatchSettings::preferredEditor, editor);
        });
    }
    editorRow->addLayout(segments, 1);
    editorRow->setStretch(0, 0);
    return editorRow;
}

void SettingsPopoverView::buildToggles(QVBoxLayout* column)
{
    // Each switch is paired with the bool member it edits, so one loop can connect all four.
    const std::pair<QCheckBox*, bool TidewatchSettings::*> toggles[] = {
        {m_menuBar, &TidewatchSettings::showMenuBarItem},
        {m_hud, &TidewatchSettings::showFloatingHUD},
        {m_notify, &TidewatchSettings::notifyOnDrop},
        {m_hideDock, &TidewatchSettings::hideDockWhenClosed},
    };
    m_menuBar->setObjectName(QStringLiteral("menuBarToggle"));
    m_hud->setObjectName(QStringLiteral("hudToggle"));
    m_notify->setObjectName(QStringLiteral("notifyToggle"));
    m_hideDock->setObjectName(QStringLiteral("hideDockToggle"));
    for (const auto& [toggle, field] : toggles) {
        column->addWidget(toggle);
        connect(toggle, &QAbstractButton::toggled, this,
                [this, field = field](bool on) { writeField(m_store, field, on); });
    }
}

// Each control is compared before it is set, so an unchanged control gets no call at all. The ones
// that do change are set under QSignalBlocker: without it, setValue or setChecked would emit and
// the handlers would write the record back into the store from inside its own change notice.
void SettingsPopoverView::follow()
{
    const TidewatchSettings& settings = m_store.settings();
    const QString interval = intervalText(settings.probeIntervalSeconds);
    if (m_value->text() != interval)
        m_value->setText(interval);
    const double seconds = settings.probeIntervalSeconds;
    // Worked cases: 7.9 becomes 7; 0.5 truncates to 0 and clamps to 2; 25 clamps to 20 while the
    // label reads "25 秒"; NaN or infinity go to 2.
    const int position = std::isfinite(seconds)
        ? int(std::clamp(std::trunc(seconds), double(minimumInterval), double(maximumInterval)))
        : minimumInterval;
    if (m_slider->value() != position) {
        const QSignalBlocker quiet(m_slider);
        m_slider->setValue(position);
    }
    const auto editors = allCases<PreferredEditor>();
    for (std::size_t i = 0; i < editors.size(); ++i) {
        // At most one segment ends up checked: the one whose case equals the stored editor.
        const bool on = editors[i] == settings.preferredEditor;
        if (m_editors[i]->isChecked() != on) {
            const QSignalBlocker quiet(m_editors[i]);
            m_editors[i]->setChecked(on);
        }
    }
    const std::pair<QCheckBox*, bool> toggles[] = {
        {m_menuBar, settings.showMenuBarItem},
        {m_hud, settings.showFloatingHUD},
        {m_notify, settings.notifyOnDrop},
        {m_hideDock, settings.hideDockWhenClosed},
    };
    for (const auto& [toggle, on] : toggles) {
        if (toggle->isChecked() != on) {
            const QSignalBlocker quiet(toggle);
            toggle->setChecked(on);
        }
    }
}

// The rectangle is inset by half a pixel, so the antialiased edge stays inside the widget. The
// layers go in order: an opaque base fill, then the glass material, then the inner stroke on top.
void SettingsPopoverView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Opaque enough to read on any backdrop: a popup has no window gradient behind it.
    Glass::fillShape(painter, panel, cornerRadius, QColor(30, 33, 42, 245));
    Glass::fillMaterial(painter, panel, cornerRadius, Glass::Material::regular);
    Glass::strokeInner(painter, panel, cornerRadius, 0.75, QColor(255, 255, 255, 56));
}

} // namespace tw
