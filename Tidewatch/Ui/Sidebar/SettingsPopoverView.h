#pragma once

// The settings popover: the probe interval, the default editor and the four
// switches of the settings record. It keeps no copy: every control shows the
// store's current field and writes the record back with that field changed on
// each change by the user (the store persists it at once). The login-check
// interval has no control and passes through untouched.

#include <QWidget>

#include <array>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLayout;
class QSlider;
class QVBoxLayout;

namespace tw {

class AppStore;

class SettingsPopoverView : public QWidget {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 300;
    static constexpr double cornerRadius = 14;

    explicit SettingsPopoverView(AppStore& store, QWidget* parent = nullptr);

    // "%lld 秒" of the interval with its fraction dropped.
    static QString intervalText(double seconds);

    QSlider* intervalSlider() const { return m_slider; }
    QLabel* intervalLabel() const { return m_value; }
    // In PreferredEditor's order.
    const std::array<QAbstractButton*, 3>& editorSegments() const { return m_editors; }
    QCheckBox* menuBarToggle() const { return m_menuBar; }
    QCheckBox* hudToggle() const { return m_hud; }
    QCheckBox* notifyToggle() const { return m_notify; }
    QCheckBox* hideDockToggle() const { return m_hideDock; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QVBoxLayout* column);
    QLayout* buildIntervalBlock();
    QLayout* buildEditorRow();
    void buildToggles(QVBoxLayout* column);
    void follow();

    AppStore& m_store;
    QSlider* m_slider;
    QLabel* m_value;
    std::array<QAbstractButton*, 3> m_editors{};
    QCheckBox* m_menuBar;
    QCheckBox* m_hud;
    QCheckBox* m_notify;
    QCheckBox* m_hideDock;
};

} // namespace tw
