#include "deviceidentity.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

ProfilePaths pathsIn(const QTemporaryDir &dir)
{
    ProfilePaths paths;
    paths.profileDir = dir.path();
    paths.caFile = dir.filePath("ssl/rootCA.crt");
    paths.certFile = dir.filePath("ssl/user.crt");
    paths.keyFile = dir.filePath("ssl/user.key");
    QDir(dir.path()).mkpath("ssl");
    return paths;
}

void write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestDeviceIdentity : public QObject
{
    Q_OBJECT

private slots:
    void generatedIdsUseTenDistinctAlphabetCharacters()
    {
        const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$0123456789";
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = DeviceIdentity::generateId();
            QCOMPARE(id.size(), 10);
            QCOMPARE(QSet<QChar>(id.begin(), id.end()).size(), 10);
            for (const QChar c : id)
                QVERIFY2(alphabet.contains(c), qPrintable(id));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    void derivedKey_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "alice" << "secret" << "QUJDREVGR0hJSjphbGljZTpzZWNyZXQ=";
        // Placeholders in a password must not be expanded a second time.
        QTest::newRow("utf-8 and percent") << QString::fromUtf8("j\xc3\xbcrgen") << "p%1:w"
                                           << "QUJDREVGR0hJSjpqw7xyZ2VuOnAlMTp3";
    }

    void derivedKey()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, key);
        QCOMPARE(DeviceIdentity::deriveKey("ABCDEFGHIJ", user, password), key);
    }

    void filesHoldOneLineEach()
    {
        QTemporaryDir dir;
        DeviceIdentity identity(pathsIn(dir));
        identity.setId("ABCDEFGHIJ");
        identity.setKey("S0tFWQ==");
        QVERIFY(identity.saveId());
        QVERIFY(identity.saveKey());
        QCOMPARE(read(dir.filePath("device.id")), QByteArray("ABCDEFGHIJ\n"));
        QCOMPARE(read(dir.filePath("device.key")), QByteArray("S0tFWQ==\n"));
        const QFileDevice::Permissions others = QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup
            | QFile::WriteOther;
        QCOMPARE(QFile::permissions(dir.filePath("device.key")) & others, QFileDevice::Permissions());
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("idFile");
        QTest::addColumn<QByteArray>("keyFile");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("both") << QByteArray("ABCDEFGHIJ\n") << QByteArray("S0tFWQ==\n") << "ABCDEFGHIJ" << "S0tFWQ==";
        QTest::newRow("first line trimmed") << QByteArray("  ABCDEFGHIJ \r\nrest\n") << QByteArray("KEY\n")
                                            << "ABCDEFGHIJ" << "KEY";
        QTest::newRow("no key file: the id is the key") << QByteArray("ABCDEFGHIJ\n") << QByteArray() << "ABCDEFGHIJ"
                                                        << "ABCDEFGHIJ";
        QTest::newRow("nothing") << QByteArray() << QByteArray() << "" << "";
    }

    void load()
    {
        QFETCH(QByteArray, idFile);
        QFETCH(QByteArray, keyFile);
        QFETCH(QString, id);
        QFETCH(QString, key);
        QTemporaryDir dir;
        if (!idFile.isNull())
            write(dir.filePath("device.id"), idFile);
        if (!keyFile.isNull())
            write(dir.filePath("device.key"), keyFile);
        DeviceIdentity identity(pathsIn(dir));
        identity.load();
        QCOMPARE(identity.id(), id);
        QCOMPARE(identity.key(), key);
    }

    void restoreOnlyPutsBackAClearedId()
    {
        QTemporaryDir dir;
        DeviceIdentity identity(pathsIn(dir));
        identity.setId("FIRST");
        identity.backUpAndClearId();
        QVERIFY(identity.id().isEmpty());
        identity.restoreId();
        QCOMPARE(identity.id(), QString("FIRST"));

        // Without a clear, the backup is stale or empty and must not win.
        identity.setId("SECOND");
        identity.restoreId();
        QCOMPARE(identity.id(), QString("SECOND"));
    }

    void removeAllDeletesEveryIdentityFile()
    {
        QTemporaryDir dir;
        const ProfilePaths paths = pathsIn(dir);
        for (const QString &path : {dir.filePath("device.id"), dir.filePath("device.key"), paths.certFile,
                                    paths.keyFile, paths.caFile})
            write(path, "x");
        DeviceIdentity identity(paths);
        identity.load();
        identity.removeAll();
        QVERIFY(identity.id().isEmpty());
        QVERIFY(identity.key().isEmpty());
        QVERIFY(!QFile::exists(dir.filePath("device.id")));
        QVERIFY(!QFile::exists(dir.filePath("device.key")));
        QVERIFY(!QFile::exists(paths.certFile));
        QVERIFY(!QFile::exists(paths.keyFile));
        // The service CA is not part of this device's identity.
        QVERIFY(QFile::exists(paths.caFile));
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_deviceidentity.moc"
