#pragma once

// The always-on-top pill near the top of the screen. It follows the HUD
// setting; the window is made the first time it shows and reused after, so
// it comes back where the user last dragged it. It never takes the focus.

#include "Store/AppStore.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace tw {

class FloatingHUDController : public QObject {
    Q_OBJECT

public:
    explicit FloatingHUDController(QObject* parent = nullptr);
    ~FloatingHUDController() override;

    // Keeps the store weakly and follows its settings from now on.
    void attach(AppStore* store);

    // The HUD window, none before it first shows.
    QWidget* panel() const { return m_panel; }

private:
    void updateVisibility(bool show);

    QPointer<QWidget> m_panel;
    QPointer<AppStore> m_store;
    QMetaObject::Connection m_subscription;
};

} // namespace tw
