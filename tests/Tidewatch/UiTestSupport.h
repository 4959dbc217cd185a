#pragma once

// Shared pieces of the interface's tests: the one QApplication of a test binary
// (offscreen, the dark look applied), rendering a widget into an image, and
// recording what a change repaints.

#include "Ui/DesignSystem/DarkLook.h"

#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tw::test {

inline QApplication& uiApplication()
{
    static int argc = 1;
    static char name[] = "tidewatch-ui-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        DarkLook::apply(*created);
        return created;
    }();
    return *app;
}

// The widget at its current size over a transparent (or the given) background.
inline QImage renderWidget(QWidget& widget, const QColor& background = Qt::transparent)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// With TIDEWATCH_UI_GALLERY set to a folder, keeps a picture for a person to look at.
inline void keepForGallery(const QImage& image, const std::string& name)
{
    if (const char* dir = std::getenv("TIDEWATCH_UI_GALLERY"))
        image.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// Delivers what is pending now (posted events such as layout and update
// requests, and timers already due), and what that in turn posts, so a
// change's repaints have happened when it returns. It waits for nothing.
inline void deliverPendingEvents()
{
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Every area a window's widgets paint while it records, in the window's
// coordinates, and which widgets painted. A widget that is not opaque makes its
// parents paint beneath it, in its area only.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget& window) : m_window(window) { qApp->installEventFilter(this); }
    ~PaintRecorder() override { qApp->removeEventFilter(this); }

    const QRegion& painted() const { return m_painted; }
    bool paintedOnlyWithin(const QRegion& allowed) const { return (m_painted - allowed).isEmpty(); }
    // The painted rectangles, for a failure's message.
    std::string describe() const
    {
        std::string text;
        for (const QRect& rect : m_painted)
            text += " " + std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width())
                    + "x" + std::to_string(rect.height());
        return text.empty() ? std::string(" nothing") : text;
    }
    // A part of one of the window's widgets, in the window's coordinates.
    QRect areaOf(const QWidget& widget, const QRect& part) const { return part.translated(widget.mapTo(&m_window, QPoint(0, 0))); }
    int paintsOf(const QWidget* widget) const { return int(std::count(m_widgets.begin(), m_widgets.end(), widget)); }
    void clear()
    {
        m_painted = QRegion();
        m_widgets.clear();
    }
    // A widget's area in the window's coordinates.
    QRect areaOf(const QWidget& widget) const { return QRect(widget.mapTo(&m_window, QPoint(0, 0)), widget.size()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->window() == &m_window) {
                m_painted += static_cast<QPaintEvent*>(event)->region().translated(widget->mapTo(&m_window, QPoint(0, 0)));
                m_widgets.push_back(widget);
            }
        }
        return false;
    }

private:
    QWidget& m_window;
    QRegion m_painted;
    std::vector<const QWidget*> m_widgets;
};

} // namespace tw::test
