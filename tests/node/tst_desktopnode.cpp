#include "desktopbackend.h"
#include "desktoptestsupport.h"
#include "kestromclient.h"
#include "kestromdesktopnode.h"
#include "servicehost.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

// The node of a service without a screen builds its window only when something asks
// for it, and the window it builds then shows what one built at the start would.
class TestDesktopNode : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DesktopTestHome> m_home;
    std::unique_ptr<UrlCatcher> m_urls;

    static QStringList rowTexts(DesktopBackend *window)
    {
        const QAbstractItemModel *model = part<QTreeView>(window, "filesView")->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data().toString();
        return texts;
    }

private slots:
    void initTestCase()
    {
        m_home = std::make_unique<DesktopTestHome>();
        m_urls = std::make_unique<UrlCatcher>();
        qputenv("XDG_DATA_HOME", (m_home->path() + QStringLiteral("/data")).toLocal8Bit());
        // No configuration file: the defaults, with a cloud that is not there.
        qputenv("KESTROM_CONFIG", (m_home->path() + QStringLiteral("/kestrom.conf")).toLocal8Bit());
        Kestrom::registerMetaTypes();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    }

    void windowWaitsUntilAskedFor_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("show storage") << "showStorage";
        QTest::newRow("show cloud") << "showCloud";
        QTest::newRow("link storage") << "linkStorage";
    }
    void windowWaitsUntilAskedFor()
    {
        QFETCH(QString, request);
        const QString folder = m_home->path() + QStringLiteral("/Photos ") + QString::fromLatin1(QTest::currentDataTag());
        QVERIFY(QDir().mkpath(folder));

        KestromDesktopNode node(m_home->path() + QStringLiteral("/kestrom.conf"));
        const KestromClient::ShareChange added = node.client()->addShareFolder(folder);
        QVERIFY2(added.done, qPrintable(added.text));
        // The node's start, the failed link to a missing cloud and the retries all run.
        QTest::qWait(300);
        QVERIFY(!node.window());
        // The startup choice is still applied without the window.
        QVERIFY(QFile::exists(m_home->autostartEntry()));

        m_urls->urls.clear();
        if (request == QLatin1String("showStorage"))
            emit node.showStorage();
        else if (request == QLatin1String("showCloud"))
            emit node.showCloud();
        else
            emit node.linkStorage();
        DesktopBackend *window = node.window();
        QVERIFY(window);
        // Told everything it missed: the share, the browse row, the settings, the state.
        const QStringList rows = rowTexts(window);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(1), added.name);
        QCOMPARE(window->state(), node.client()->state());
        QCOMPARE(window->settings().server(), ServiceHost::current());
        QCOMPARE(window->isSignInRequired(), true);
        // Catching up opens no page: only the cloud and link requests do.
        QCOMPARE(m_urls->urls.isEmpty(), request == QLatin1String("showStorage"));

        // Later news reaches the window directly.
        QVERIFY(node.client()->removeShareNamed(added.name).done);
        QCOMPARE(rowTexts(window).size(), 2);
    }
};

QTEST_MAIN(TestDesktopNode)
#include "tst_desktopnode.moc"
