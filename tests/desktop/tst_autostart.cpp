/*
 * Tests the autostart entry helper against a temporary HOME. It checks how the entry path follows
 * the environment, the exact desktop entry that is written and removed, that an unchanged entry
 * keeps its inode, how the executable path is quoted in the Exec line, and what happens when the
 * autostart folder cannot be created. Before each test, init sets HOME and XDG_CONFIG_HOME again
 * and deletes the entry, so no test sees the entry left by another.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// A file replaced by a new one has a new inode, even with the same content and time.
quint64 inodeOf(const QString &path)
{
    struct stat info;
    // Returns 0 when stat fails, for example when the file is missing.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

} // namespace

class TestAutostart : public QObject
{
    Q_OBJECT

private:
    // One folder serves the whole test object. init only removes the entry file, so folders made
    // by earlier tests stay in place.
    QTemporaryDir m_dir;
    QString configHome() const { return m_dir.path() + QStringLiteral("/config"); }
    QString entry() const { return configHome() + QStringLiteral("/autostart/kestrom.desktop"); }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        // A missing entry gives an empty array, just like an unreadable one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", configHome().toLocal8Bit());
        // entryPathFromEnvironment unsets XDG_CONFIG_HOME and then sets it to a relative path.
        // Setting it again here keeps the later tests on configHome().
        QFile::remove(entry());
    }

    void entryPathFromEnvironment()
    {
        QCOMPARE(Autostart::entryPath(), entry());
        qunsetenv("XDG_CONFIG_HOME");
        // With XDG_CONFIG_HOME unset, the path falls back to HOME/.config, as the XDG base
        // directory rule says.
        QCOMPARE(Autostart::entryPath(), m_dir.path() + QStringLiteral("/.config/autostart/kestrom.desktop"));
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(Autostart::entryPath(), m_dir.path() + QStringLiteral("/.config/autostart/kestrom.desktop"));
    }

    void writtenAndRemoved()
    {
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(Autostart::apply(true, QStringLiteral("/opt/kestrom/bin/kestrom")));
        QVERIFY(Autostart::isEnabled());
        QCOMPARE(read(entry()), QByteArray("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Kestrom\n"
                                           "Comment=Personal storage node\n"
                                           "Exec=\"/opt/kestrom/bin/kestrom\" -t\n"
                                           "Icon=kestrom\n"
                                           "Terminal=false\n"
                                           "X-GNOME-Autostart-enabled=true\n"));
        // Writing again replaces the entry rather than adding to it.
        QVERIFY(Autostart::apply(true, QStringLiteral("/usr/bin/kestrom")));
        QVERIFY(read(entry()).contains("\nExec=\"/usr/bin/kestrom\" -t\n"));
        QVERIFY(Autostart::apply(false, QString()));
        QVERIFY(!QFile::exists(entry()));
        // Disabling again when no entry exists still reports success.
        QVERIFY(Autostart::apply(false, QString()));
    }

    // Each start applies the setting again: an entry that says so already is not
    // replaced (and flushed to disk) while the start waits.
    void unchangedEntryIsNotRewritten()
    {
        QVERIFY(Autostart::apply(true, QStringLiteral("/usr/bin/kestrom")));
        const quint64 inode = inodeOf(entry());
        // A zero inode would mean the entry is missing, and two missing entries would then compare
        // as equal.
        QVERIFY(inode != 0);
        QVERIFY(Autostart::apply(true, QStringLiteral("/usr/bin/kestrom")));
        QCOMPARE(inodeOf(entry()), inode);
        // Another executable, or a damaged entry, is written anew.
        QVERIFY(Autostart::apply(true, QStringLiteral("/opt/kestrom")));
        QVERIFY(read(entry()).contains("\nExec=\"/opt/kestrom\" -t\n"));
        {
            QFile damaged(entry());
            // The file keeps only the group header, so its content no longer matches and the next
            // apply has to write it again.
            QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write("[Desktop Entry]\n");
        }
        QVERIFY(Autostart::apply(true, QStringLiteral("/opt/kestrom")));
        QVERIFY(read(entry()).contains("\nExec=\"/opt/kestrom\" -t\n"));
    }

    void execLineQuoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/kestrom"
                               << "\"/usr/bin/kestrom\" -t";
        QTest::newRow("space") << "/opt/My Apps/kestrom"
                               << "\"/opt/My Apps/kestrom\" -t";
        // Each escape of the argument is escaped again as a string value.
        QTest::newRow("quote") << "/opt/a\"b/kestrom"
                               << "\"/opt/a\\\\\"b/kestrom\" -t";
        QTest::newRow("dollar and backtick") << "/opt/$x`y/kestrom"
                                             << "\"/opt/\\\\$x\\\\`y/kestrom\" -t";
        // A backslash is escaped twice. a\b becomes a\\b as an argument and a\\\\b as a string
        // value, and the C++ literal doubles each of those backslashes again.
        QTest::newRow("backslash") << "/opt/a\\b/kestrom"
                                   << "\"/opt/a\\\\\\\\b/kestrom\" -t";
        // A percent sign is doubled to escape it as a field code; it gets no backslash.
        QTest::newRow("percent") << "/opt/100%/kestrom"
                                 << "\"/opt/100%%/kestrom\" -t";
    }
    void execLineQuoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(Autostart::execLine(path), exec);
    }

    void unwritableFolderFails()
    {
        // A file where the autostart folder should be.
        QDir(configHome() + QStringLiteral("/autostart")).removeRecursively();
        // Only the parent folder is created, so the blocker file can take the place of the
        // autostart folder.
        QVERIFY(QDir().mkpath(configHome()));
        QFile blocker(configHome() + QStringLiteral("/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // This also makes the test fail if enable never prints that warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot create folder for")));
        QVERIFY(!Autostart::enable(QStringLiteral("/usr/bin/kestrom")));
        QVERIFY(!Autostart::isEnabled());
        // The blocker is removed so that later tests can create the autostart folder.
        QFile::remove(blocker.fileName());
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
