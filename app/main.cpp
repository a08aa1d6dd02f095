#include "daemon.h"
#include "desktopbackend.h"
#include "resourcesinit.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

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

    const int fontId = QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf"));
    if (fontId != -1) {
        // The file names its family "DejaVu Sans"; asking for another spelling would
        // quietly fall back to some other font.
        QFont font(QFontDatabase::applicationFontFamilies(fontId).value(0, QStringLiteral("DejaVuSans")));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    // The service lives in the tray; closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    auto daemon = std::make_unique<Daemon>();
    if (!daemon->isFinished())
        app.exec(); // the service ends by quitting the loop; its own result is not passed on
    const int exitCode = daemon->exitCode();
    daemon.reset();
    return exitCode;
}
