// The configuration file that `cmake --install` and the package put in place: it only
// shows the defaults, so reading it must give exactly what no file gives, and the
// service must find nothing in it to complain about.
#include "systemconfig.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestShippedConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("Kestrom");
        QVERIFY(QFileInfo(shipped()).isFile());
    }

    void noProblems() { QCOMPARE(SystemConfig::problems(shipped()), QStringList()); }

    void readsAsTheDefaults()
    {
        QTemporaryDir dir;
        const SystemConfig defaults = SystemConfig::read(dir.filePath("absent.conf"));
        const SystemConfig config = SystemConfig::read(shipped());
        QCOMPARE(config.host, defaults.host);
        QCOMPARE(config.port, defaults.port);
        QCOMPARE(config.restUrl, defaults.restUrl);
        QCOMPARE(config.restPort, defaults.restPort);
        QCOMPARE(config.maxFileSize, defaults.maxFileSize);
        QCOMPARE(config.treatSslErrorsAsWarnings, defaults.treatSslErrorsAsWarnings);
        QCOMPARE(config.profilePath, defaults.profilePath);
        QCOMPARE(config.caFile, defaults.caFile);
        QCOMPARE(config.certFile, defaults.certFile);
        QCOMPARE(config.keyFile, defaults.keyFile);
        QCOMPARE(config.restCaFile, defaults.restCaFile);
        QCOMPARE(config.docRoot, defaults.docRoot);
        QCOMPARE(config.theme, defaults.theme);
        QCOMPARE(config.adminGroup, defaults.adminGroup);
    }

    // The file logger reads its group straight from the file: a commented default must
    // not turn into a value.
    void noKeyIsSet()
    {
        QSettings settings(shipped(), QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        QCOMPARE(settings.allKeys(), QStringList());
    }

private:
    static QString shipped() { return QStringLiteral(KESTROM_SOURCE_DIR "/packaging/kestrom.conf"); }
};

QTEST_GUILESS_MAIN(TestShippedConfig)
#include "tst_shippedconfig.moc"
