#include "daemon.h"
#include "desktopbackend.h"
#include "resourcesinit.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("Kestrom"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.5.1189"));
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));

    // A control instance started from a console without a display (ssh, cron) must
    // still reach the service rather than abort for want of a window system.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    // Static libraries do not register their built-in files on their own.
    DesktopBackend::initResources();
    initKestromResources();

    // The bundled font is made the application's when the first window is built.

    // The service lives in the tray; closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    auto daemon = std::make_unique<Daemon>();
    if (!daemon->isFinished())
        app.exec(); // the service ends by quitting the loop; its own result is not passed on
    const int exitCode = daemon->exitCode();
    daemon.reset();
    return exitCode;
}
