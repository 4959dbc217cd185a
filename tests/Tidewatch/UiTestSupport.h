#pragma once

// Shared pieces of the interface's tests: the one QApplication of a test binary
// (offscreen, the dark look applied) and rendering a widget into an image.

#include "Ui/DesignSystem/DarkLook.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <string>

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

} // namespace tw::test
