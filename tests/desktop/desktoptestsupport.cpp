/*
 * Test helpers for the desktop window. DesktopTestHome moves HOME, XDG_CONFIG_HOME, the native
 * settings store and Qt's standard paths into one temporary folder. UrlCatcher records the URLs
 * given to QDesktopServices instead of opening them. settlePanels waits until the window's
 * animations have stopped.
 */
#include "desktoptestsupport.h"

#include "desktopbackend.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPropertyAnimation>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

DesktopTestHome::DesktopTestHome()
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Norvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrom"));
    qputenv("HOME", m_dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/config")).toLocal8Bit());
    // QSettings objects made before this call keep the old path, which is why the home must exist
    // before any window or settings object.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + QStringLiteral("/store"));
}

QString DesktopTestHome::autostartEntry() const
{
    return m_dir.path() + QStringLiteral("/config/autostart/kestrom.desktop");
}

UrlCatcher::UrlCatcher()
{
    // The slot is looked up by its name, so open must stay a slot. Each URL it receives is
    // appended to urls.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
}

UrlCatcher::~UrlCatcher()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void settlePanels(DesktopBackend &window)
{
    // The animations are collected once, so any animation created after this call is not waited
    // for. The test fails if any of them is still running after 5 seconds.
    const auto animations = window.findChildren<QPropertyAnimation *>();
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(animations.begin(), animations.end(),
                    [](QPropertyAnimation *a) { return a->state() == QAbstractAnimation::Stopped; }),
        5000);
}
