// The floor for any Qt window on this machine: a Widgets program that shows
// one label in a window the size of Tidewatch's main window and then waits.
// The desktop benchmarks run it beside the product, so each figure of the
// product has the same machine's cheapest Qt figure next to it.

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Tidewatch"));
    label.setAlignment(Qt::AlignCenter);
    label.resize(1120, 740);
    label.show();
    return application.exec();
}
