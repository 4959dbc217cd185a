/*
 * Sets the process-wide application name, desktop entry id and window icon from the fixed
 * DesktopIdentity strings, read as Latin-1; applicationIcon builds the icon from the resource
 * path.
 */
#include "App/ApplicationIdentity.h"

#include "Common/DesktopIdentity.h"

#include <QGuiApplication>
#include <QString>

namespace tw {

QIcon applicationIcon()
{
    return QIcon(QString::fromLatin1(DesktopIdentity::iconResource));
}

void presentApplicationIdentity()
{
    QGuiApplication::setApplicationName(QString::fromLatin1(DesktopIdentity::applicationName));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopIdentity::desktopId));
    QGuiApplication::setWindowIcon(applicationIcon());
}

} // namespace tw
