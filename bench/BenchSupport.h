#pragma once

// Pieces the interface and store benchmarks share.

#include "Store/PlatformActions.h"
#include "Ui/DesignSystem/DarkLook.h"

#include <QApplication>

namespace tw::bench {

// The one offscreen application of a bench binary, in the program's own look.
inline QApplication& uiApplication()
{
    static int argc = 1;
    static char name[] = "tidewatch-bench";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* created = new QApplication(argc, argv);
        DarkLook::apply(*created);
        return created;
    }();
    return *application;
}

// A desktop that does nothing, so a bench never opens a window or a terminal.
class SilentDesktop final : public PlatformActions {
public:
    void copyText(const QString&) override {}
    void postNotification(const DesktopNotification&) override {}
    bool openUrl(const QUrl&) override { return false; }
    void openApplication(const QString&, PlatformCompletion completion) override
    {
        if (completion)
            completion(PlatformActionResult::failure(QStringLiteral("bench")));
    }
    void openInTerminal(const QString&, PlatformCompletion completion) override
    {
        if (completion)
            completion(PlatformActionResult::failure(QStringLiteral("bench")));
    }
};

} // namespace tw::bench
