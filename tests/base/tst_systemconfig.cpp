/*
 * Checks how SystemConfig reads an INI-style file into its fields, how ProfilePaths turns the
 * result into folders on disk, and how the configuration path is chosen from the program's folder.
 * Each data row writes its text into a fresh temporary directory through writeFile, reads it back
 * with SystemConfig::read and compares one field, so rows never see each other's files. Defaults
 * are checked against a file that does not exist.
 */
#include "servicehost.h"
#include "systemconfig.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestSystemConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Test mode points QStandardPaths at a test-only location, so the default profile path and
        // any folder it leads to stay out of the user's real data.
        QStandardPaths::setTestModeEnabled(true);
        // AppLocalDataLocation is built from the organization and application names, so both must
        // be set before any expected default path is computed.
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("Kestrom");
    }

    void missingFileGivesDefaults()
    {
        QTemporaryDir dir;
        // A path that names no file yields the defaults checked below; the directory only provides
        // a place where nothing exists.
        const SystemConfig config = SystemConfig::read(dir.filePath("absent.conf"));
        QCOMPARE(config.host, QStringLiteral("localhost"));
        QCOMPARE(config.port, quint16(9000));
        QCOMPARE(config.restPort, 443);
        QCOMPARE(config.maxFileSize, qint64(2097152));
        QCOMPARE(config.treatSslErrorsAsWarnings, false);
        QCOMPARE(config.profilePath, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
        QCOMPARE(config.caFile, QStringLiteral("ssl/rootCA.crt"));
        QCOMPARE(config.certFile, QStringLiteral("ssl/user.crt"));
        QCOMPARE(config.keyFile, QStringLiteral("ssl/user.key"));
        QCOMPARE(config.docRoot, QStringLiteral(":/filemanager"));
        QCOMPARE(config.theme, QStringLiteral(":/filemanager/customtheme"));
        // 32 * 1024 * 1024 = 33554432 bytes; the rows below that give a non-number or zero expect
        // this same value back.
        QCOMPARE(config.nodeCacheSize, qint64(32 * 1024 * 1024));
        // With the defaults, the host comes from the argument, the port from restPort 443 and the
        // path is /rest.
        QCOMPARE(config.restBase("localhost").toString(), QStringLiteral("https://localhost:443/rest"));
    }

    void valuesFromFile_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("host") << QByteArray("[Network]\nhost=relay.example\n") << "host" << QVariant("relay.example");
        QTest::newRow("port") << QByteArray("[Network]\nport=9443\n") << "port" << QVariant(9443);
        // The port is stored as quint16, so 65537 keeps only its low 16 bits: 65537 - 65536 = 1.
        QTest::newRow("port wraps to 16 bits") << QByteArray("[Network]\nport=65537\n") << "port" << QVariant(1);
        QTest::newRow("ssl warnings") << QByteArray("[Network]\nTreatSslErrorsAsWarnings=true\n") << "ssl"
                                      << QVariant(true);
        // An empty value counts as absent, so the profile falls back to the same standard location
        // as with no file.
        QTest::newRow("empty profile means default") << QByteArray("[FileNode]\nProfilePath=\n") << "profile"
                                                     << QVariant(QStandardPaths::writableLocation(
                                                            QStandardPaths::AppLocalDataLocation));
        QTest::newRow("profile") << QByteArray("[FileNode]\nProfilePath=/srv/kst\n") << "profile"
                                 << QVariant("/srv/kst");
        // restCaFile stays empty when the file names no CA, unlike caFile, whose default is a
        // relative path.
        QTest::newRow("no CA file") << QByteArray("[Network]\nhost=relay.example\n") << "restCa" << QVariant(QString());
        QTest::newRow("absolute CA file") << QByteArray("[Network]\ncaFile=/etc/kestrom/cloud-ca.pem\n") << "restCa"
                                          << QVariant("/etc/kestrom/cloud-ca.pem");
        // Beside the configuration file, as a relative path in it reads.
        QTest::newRow("relative CA file") << QByteArray("[Network]\ncaFile=certs/../cloud-ca.pem\n") << "restCa"
                                          << QVariant("%dir%/cloud-ca.pem");
        QTest::newRow("node cache") << QByteArray("[FileNode]\nnodeCacheSize=1048576\n") << "nodeCache"
                                    << QVariant(qint64(1048576));
        // Text that is not a number, and zero in the next row, both fall back to the 32 MiB
        // default.
        QTest::newRow("node cache not a number") << QByteArray("[FileNode]\nnodeCacheSize=lots\n") << "nodeCache"
                                                 << QVariant(qint64(33554432));
        QTest::newRow("node cache zero") << QByteArray("[FileNode]\nnodeCacheSize=0\n") << "nodeCache"
                                         << QVariant(qint64(33554432));
        // The value holds non-ASCII bytes; it must come back equal to QString::fromUtf8 of the
        // same bytes.
        QTest::newRow("utf-8 theme") << QByteArray("[FileNode]\ntheme=/srv/th\xc3\xa9me\n") << "theme"
                                     << QVariant(QString::fromUtf8("/srv/th\xc3\xa9me"));
    }

    void valuesFromFile()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        QTemporaryDir dir;
        const QString path = writeFile(dir, ini);
        const SystemConfig config = SystemConfig::read(path);
        QVariant actual;
        // Maps the row's field name to a member; a name not listed leaves actual an invalid
        // QVariant, so the comparison fails. The port goes through int so it compares equal to the
        // int the rows hold.
        if (field == "host")
            actual = config.host;
        else if (field == "port")
            actual = int(config.port);
        else if (field == "ssl")
            actual = config.treatSslErrorsAsWarnings;
        else if (field == "profile")
            actual = config.profilePath;
        else if (field == "theme")
            actual = config.theme;
        else if (field == "restCa")
            actual = config.restCaFile;
        else if (field == "nodeCache")
            actual = config.nodeCacheSize;
        // A data row cannot know the temporary directory, which is created here per row, so %dir%
        // marks where its absolute path goes.
        if (expected.toString().startsWith(QLatin1String("%dir%")))
            expected = expected.toString().replace(QLatin1String("%dir%"), QFileInfo(dir.path()).absoluteFilePath());
        QCOMPARE(actual, expected);
    }

    void restUrlKeepsSchemeAndPathOnly()
    {
        QTemporaryDir dir;
        // restUrl's host and port are both overridden: the host comes from restBase's argument and
        // the port from restPort, so only the scheme and /api/rest survive.
        const SystemConfig config =
            SystemConfig::read(writeFile(dir, "[Network]\nrestUrl=https://elsewhere:81/api/rest\nrestPort=8443\n"));
        QCOMPARE(config.restBase("cloud.example").toString(), QStringLiteral("https://cloud.example:8443/api/rest"));
    }

    void profilePathsResolveAndCreateFolders()
    {
        QTemporaryDir dir;
        const QString absoluteCa = dir.filePath("elsewhere/ca.pem");
        // The CA lies outside the profile as an absolute path, while cert and key keep their
        // relative defaults.
        const QString ini = QStringLiteral("[FileNode]\nProfilePath=%1\n[Network]\nCA=%2\n")
                                .arg(dir.filePath("profile"), absoluteCa);
        const SystemConfig config = SystemConfig::read(writeFile(dir, ini.toUtf8()));
        // resolve creates the folders it resolves into: the profile, the absolute CA's parent and
        // profile/ssl, as the isDir checks below show.
        const ProfilePaths paths = ProfilePaths::resolve(config);
        QCOMPARE(paths.profileDir, dir.filePath("profile"));
        QVERIFY(QFileInfo(paths.profileDir).isDir());
        QCOMPARE(paths.caFile, absoluteCa);
        QVERIFY(QFileInfo(dir.filePath("elsewhere")).isDir());
        QCOMPARE(paths.certFile, dir.filePath("profile/ssl/user.crt"));
        QCOMPARE(paths.keyFile, dir.filePath("profile/ssl/user.key"));
        QVERIFY(QFileInfo(dir.filePath("profile/ssl")).isDir());
    }

    void pathBesideTheProgram_data()
    {
        QTest::addColumn<QString>("applicationDir");
        QTest::addColumn<QString>("expected");
        // The file goes to etc beside the program folder's parent; only when that parent is /usr
        // does it go to /etc instead.
        QTest::newRow("local install") << "/usr/local/bin" << "/usr/local/etc/kestrom.conf";
        QTest::newRow("own prefix") << "/opt/kestrom/bin" << "/opt/kestrom/etc/kestrom.conf";
        QTest::newRow("build tree") << "/work/build/app" << "/work/build/etc/kestrom.conf";
        QTest::newRow("system package") << "/usr/bin" << "/etc/kestrom.conf";
        // The folder is cleaned first: /usr/./lib/../bin is /usr/bin, so the /usr rule applies.
        QTest::newRow("system package, unclean path") << "/usr/./lib/../bin" << "/etc/kestrom.conf";
        QTest::newRow("a folder named usr elsewhere") << "/home/usr/bin" << "/home/usr/etc/kestrom.conf";
    }

    void pathBesideTheProgram()
    {
        QFETCH(QString, applicationDir);
        QFETCH(QString, expected);
        QCOMPARE(SystemConfig::pathBeside(applicationDir), expected);
    }

private:
    // Always writes the same file name in the given directory, truncating any earlier content, and
    // returns its path for SystemConfig::read.
    static QString writeFile(QTemporaryDir &dir, const QByteArray &content)
    {
        const QString path = dir.filePath("kestrom.conf");
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }
};

QTEST_GUILESS_MAIN(TestSystemConfig)
#include "tst_systemconfig.moc"
