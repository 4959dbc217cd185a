#pragma once

// "实时探测中" with a small spinner on a glass capsule, shown while the store probes.

#include <QPointer>
#include <QWidget>

class QLabel;
class QTimer;

namespace tw {

class ProbingIndicator : public QWidget {
    Q_OBJECT

public:
    explicit ProbingIndicator(QWidget* parent = nullptr);
    QLabel* label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followScreen();

    QLabel* m_label;
    QWidget* m_spinner;
    QTimer* m_spin;
    QPointer<QWidget> m_watchedWindow;
};

} // namespace tw
