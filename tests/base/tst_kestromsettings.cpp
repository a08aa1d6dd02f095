/*
 * Exercises the settings value type on its own: its defaults, copies, JSON form, saving to and
 * loading from QSettings, and its passage through QVariant. fill moves all sixteen properties away
 * from their defaults, so equal JSON after a copy or round trip shows that each property was
 * carried. Only twelve are written by save and read by load; password, resetId, storageId and
 * validTo live only in memory and JSON. The server default follows ServiceHost, which init resets
 * before every test slot.
 */
#include "kestrom.h"
#include "kestromsettings.h"
#include "servicehost.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestKestromSettings : public QObject
{
    Q_OBJECT

private slots:
    // Resetting here keeps the host that defaults() sets from leaking into later slots.
    void init() { ServiceHost::set(QStringLiteral("localhost")); }

    void defaults()
    {
        // The default server is read from ServiceHost, so setting the host first fixes what
        // server() returns.
        ServiceHost::set(QStringLiteral("cloud.example"));
        KestromSettings settings;
        QCOMPARE(settings.server(), QStringLiteral("cloud.example"));
        QCOMPARE(settings.resetId(), false);
        QVERIFY(settings.storageId().isEmpty());
        QVERIFY(settings.validTo().isEmpty());
        QVERIFY(settings.user().isEmpty());
        QVERIFY(settings.password().isEmpty());
        QCOMPARE(settings.useProxy(), false);
        QVERIFY(settings.proxyHost().isEmpty());
        QCOMPARE(settings.proxyPort(), 1080);
        QVERIFY(settings.proxyUser().isEmpty());
        QVERIFY(settings.proxyPassword().isEmpty());
        QCOMPARE(settings.language(), QStringLiteral("en"));
        QCOMPARE(settings.generateThumbs(), true);
        QCOMPARE(settings.downscaleImages(), true);
        QCOMPARE(settings.scaleTo(), 960);
        QCOMPARE(settings.autostart(), 1);
    }

    void copyAndAssignTakeEveryProperty()
    {
        QObject parent;
        KestromSettings source(&parent);
        fill(source);

        KestromSettings copy(source);
        // A copy takes the source's parent, while the assigned object below keeps its own null
        // parent.
        QCOMPARE(copy.parent(), &parent);
        QCOMPARE(copy.toJson(), source.toJson());

        KestromSettings assigned;
        assigned = source;
        QCOMPARE(assigned.toJson(), source.toJson());
        QCOMPARE(assigned.parent(), nullptr);
    }

    void toJsonHoldsUnstoredProperties()
    {
        KestromSettings settings;
        fill(settings);
        const QJsonObject json = settings.toJson();
        // Sixteen keys, one per property that fill sets, including the four that save does not
        // write.
        QCOMPARE(json.size(), 16);
        QCOMPARE(json.value("password").toString(), QStringLiteral("secret"));
        QCOMPARE(json.value("resetId").toBool(), true);
        QCOMPARE(json.value("storageId").toString(), QStringLiteral("dev-1"));
        QCOMPARE(json.value("validTo").toString(), QStringLiteral("2030-01-01"));
        QCOMPARE(json.value("proxyPort").toInt(), 3128);
        QCOMPARE(json.value("autostart").toInt(), 0);
    }

    void saveWritesOnlyStoredProperties()
    {
        QTemporaryDir dir;
        QSettings store(dir.filePath("user.ini"), QSettings::IniFormat);
        KestromSettings settings;
        fill(settings);
        store.beginGroup("Settings");
        settings.save(store);
        QStringList keys = store.childKeys();
        store.endGroup();
        keys.sort();
        // The four in-memory-only properties are absent. Both lists are sorted so that the order
        // of childKeys does not matter.
        QStringList expected{"autostart",  "downscaleImages", "generateThumbs", "language", "proxyHost", "proxyPassword",
                             "proxyPort",  "proxyUser",       "scaleTo",        "server",   "useProxy",  "user"};
        expected.sort();
        QCOMPARE(keys, expected);
    }

    void loadRestoresStoredAndKeepsTheRest()
    {
        QTemporaryDir dir;
        QSettings store(dir.filePath("user.ini"), QSettings::IniFormat);
        KestromSettings saved;
        fill(saved);
        store.beginGroup("Settings");
        saved.save(store);
        store.endGroup();
        // Flushes the file so that the second QSettings object reads what was saved.
        store.sync();

        QSettings reread(dir.filePath("user.ini"), QSettings::IniFormat);
        KestromSettings loaded;
        // Load does not read these values, so they must survive it unchanged.
        loaded.setPassword("typed");
        loaded.setStorageId("mine");
        reread.beginGroup("Settings");
        loaded.load(reread);
        reread.endGroup();

        QCOMPARE(loaded.server(), QStringLiteral("relay.example"));
        QCOMPARE(loaded.user(), QStringLiteral("ann"));
        QCOMPARE(loaded.useProxy(), true);
        QCOMPARE(loaded.proxyPort(), 3128);
        QCOMPARE(loaded.proxyPassword(), QStringLiteral("proxy-secret"));
        QCOMPARE(loaded.generateThumbs(), false);
        QCOMPARE(loaded.scaleTo(), 1280);
        QCOMPARE(loaded.autostart(), 0);
        QCOMPARE(loaded.password(), QStringLiteral("typed"));
        QCOMPARE(loaded.storageId(), QStringLiteral("mine"));
        QCOMPARE(loaded.resetId(), false);
        QVERIFY(loaded.validTo().isEmpty());
    }

    void loadFromEmptyStoreKeepsDefaults()
    {
        QTemporaryDir dir;
        QSettings store(dir.filePath("none.ini"), QSettings::IniFormat);
        KestromSettings settings;
        const QJsonObject before = settings.toJson();
        store.beginGroup("Settings");
        // A missing file gives an empty group, so no property changes.
        settings.load(store);
        QCOMPARE(settings.toJson(), before);
    }

    void loadIgnoresValuesThatDoNotConvert()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("user.ini");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // INI values are text. "big" does not convert to an int and is skipped, keeping 960, while
        // "8080" converts and replaces the default 1080.
        file.write("[Settings]\nscaleTo=big\nproxyPort=8080\n");
        file.close();
        QSettings store(path, QSettings::IniFormat);
        KestromSettings settings;
        store.beginGroup("Settings");
        settings.load(store);
        QCOMPARE(settings.scaleTo(), 960);
        QCOMPARE(settings.proxyPort(), 8080);
    }

    void travelsThroughQueuedConnections()
    {
        // Registration makes both type names known to QMetaType, which queued connections need in
        // order to carry these types.
        Kestrom::registerMetaTypes();
        QVERIFY(QMetaType::type("KestromSettings") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("Kestrom::ConnectionState") != QMetaType::UnknownType);

        KestromSettings settings;
        fill(settings);
        QVariant carried = QVariant::fromValue(settings);
        QCOMPARE(carried.value<KestromSettings>().toJson(), settings.toJson());
    }

    void connectionStatePrintsByName()
    {
        // The enum value converts to its enumerator name, and Connected keeps the number 5.
        QCOMPARE(QVariant::fromValue(Kestrom::AuthorizationError).toString(), QStringLiteral("AuthorizationError"));
        QCOMPARE(int(Kestrom::Connected), 5);
    }

private:
    // Sets every property to a value unlike its default (the server differs from the host set in
    // init), so a property lost in a copy or round trip shows as a difference.
    static void fill(KestromSettings &s)
    {
        s.setServer("relay.example");
        s.setResetId(true);
        s.setStorageId("dev-1");
        s.setValidTo("2030-01-01");
        s.setUser("ann");
        s.setPassword("secret");
        s.setUseProxy(true);
        s.setProxyHost("proxy.example");
        s.setProxyPort(3128);
        s.setProxyUser("pu");
        s.setProxyPassword("proxy-secret");
        s.setLanguage("de");
        s.setGenerateThumbs(false);
        s.setDownscaleImages(false);
        s.setScaleTo(1280);
        s.setAutostart(0);
    }
};

QTEST_GUILESS_MAIN(TestKestromSettings)
#include "tst_kestromsettings.moc"
