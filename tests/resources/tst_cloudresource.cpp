/*
 * Tests the logic shared by all resources through LocalResource objects over real files in a
 * TempTree. It covers ETag hashing, the form and uniqueness of ids, permission text, HTTP dates
 * and the describe text. It also covers copy and move, whose failures are collected in CopyErrors
 * as HTTP status lines keyed by an item's name. Each test checks both the reported result and what
 * is left on disk.
 */
#include "localresource.h"
#include "temptree.h"

#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

// The algorithms every resource shares, exercised through local resources over real files.
class TestCloudResource : public QObject
{
    Q_OBJECT

private slots:
    // Test mode keeps QStandardPaths away from the user's real folders for the whole run.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void makeETag_data();
    void makeETag();
    void idIsStableAndWellFormed();
    void permissions_data();
    void permissions();
    void lastModifiedTextIsHttpDate();
    void describe();
    void copyToCopiesTree();
    void moveToUnopenableSourceKeepsSource();
    void copyToFailingMakeDirCopiesNothing();
};

void TestCloudResource::makeETag_data()
{
    QTest::addColumn<bool>("quoted");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("date");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("expected");
    // md5("/Thu Jan 1 00:00:00 19704096") and md5("abc0"), worked out with md5sum.
    QTest::newRow("root quoted") << true << "/" << "Thu Jan 1 00:00:00 1970" << qint64(4096)
                                 << "\"9c6f76bbd19bedfe27a8de5e96af3ef7\"";
    // With quoting off, the hash is returned bare; here text "abc", an empty date and size 0 make
    // up the hashed input.
    QTest::newRow("plain") << false << "abc" << "" << qint64(0) << "577571be4de9dcce85a041ba0410f29f";
}

void TestCloudResource::makeETag()
{
    QFETCH(bool, quoted);
    QFETCH(QString, text);
    QFETCH(QString, date);
    QFETCH(qint64, size);
    QFETCH(QString, expected);
    TempTree tree;
    LocalResource resource(tree.path(), QStringLiteral("r"), QString(), false, nullptr);
    QCOMPARE(resource.makeETag(quoted, text, date, size), expected);
}

void TestCloudResource::idIsStableAndWellFormed()
{
    TempTree tree;
    LocalResource resource(tree.path(), QStringLiteral("r"), QString(), false, nullptr);
    const QString id = resource.id();
    // The expected form is a fixed prefix followed by exactly 16 capital letters.
    QVERIFY2(QRegularExpression(QStringLiteral("^kestrom:[A-Z]{16}$")).match(id).hasMatch(), qPrintable(id));
    QCOMPARE(resource.id(), id);
    // A second resource over the same path and name must get another id, so the id does not come
    // from those alone.
    LocalResource other(tree.path(), QStringLiteral("r"), QString(), false, nullptr);
    QVERIFY(other.id() != id);
}

void TestCloudResource::permissions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected");
    // The test applies owner bits only, so the group and other letters in each expected text do
    // not come from the file's mode.
    QTest::newRow("read-only file") << "file" << 0444 << "-r--r--r--";
    QTest::newRow("writable file") << "file" << 0644 << "-rw-r--r--";
    // Owner execute is set here, yet the expected text matches 0644: for files the text never
    // shows execute.
    QTest::newRow("executable file") << "file" << 0755 << "-rw-r--r--";
    QTest::newRow("open folder") << "dir" << 0755 << "drwxr-xr-x";
    QTest::newRow("read-only folder") << "dir" << 0555 << "dr-xr-xr-x";
}

void TestCloudResource::permissions()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    // With effective uid 0, modes lacking owner write are skipped, as the message gives.
    if (::geteuid() == 0 && !(mode & 0200))
        QSKIP("root may write anything");
    TempTree tree;
    const QString path = kind == QLatin1String("dir") ? tree.addDir(QStringLiteral("item"))
                                                      : tree.addFile(QStringLiteral("item"), "x");
    QFileDevice::Permissions permissions;
    if (mode & 0400)
        permissions |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200)
        permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0100)
        permissions |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    QFile::setPermissions(path, permissions);
    LocalResource resource(path, QStringLiteral("item"), QString(), false, nullptr);
    QCOMPARE(resource.permissions(), expected);
    // Full owner access is restored so TempTree can remove the item, a read-only folder included.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestCloudResource::lastModifiedTextIsHttpDate()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("f.bin"), "x");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The expected text has the form weekday, two-digit day, month, year, time, then GMT, in UTC.
    QVERIFY(file.setFileTime(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC), QFileDevice::FileModificationTime));
    file.close();
    LocalResource resource(path, QStringLiteral("f.bin"), QString(), false, nullptr);
    QCOMPARE(resource.lastModifiedText(), QStringLiteral("Tue, 05 Mar 2024 07:08:09 GMT"));
}

void TestCloudResource::describe()
{
    TempTree tree;
    LocalResource resource(tree.path(), QStringLiteral("top"), QString(), false, nullptr);
    // isDir 1 and isFile 0 because the resource is the tree's root folder; the ID shown is
    // uniqueKey, not id.
    QCOMPARE(resource.describe(),
             QStringLiteral("ID: %1, Name: top, Exists: 1, isDir: 1, isFile: 0").arg(resource.uniqueKey()));
}

void TestCloudResource::copyToCopiesTree()
{
    TempTree tree;
    tree.addFile(QStringLiteral("src/a.txt"), "alpha");
    tree.addFile(QStringLiteral("src/sub/b.bin"), QByteArray(5000, 'b'));
    tree.addDir(QStringLiteral("dst"));
    // With 1024-byte chunks the 5000-byte file takes five chunks, four full and one of 904 bytes,
    // so joining chunks is exercised.
    CloudResource::setCopyChunkSize(1024); // several chunks per file
    LocalResource src(tree.filePath(QStringLiteral("src")), QStringLiteral("src"), QString(), false, nullptr);
    LocalResource dst(tree.filePath(QStringLiteral("dst/copy")), QStringLiteral("copy"), QString(), false, nullptr);
    CopyErrors errors;
    src.copyTo(&dst, errors);
    // The chunk size is global and is reset before any check, so a failing check cannot leave the
    // small size for later tests.
    CloudResource::setCopyChunkSize(2097152);
    QVERIFY2(errors.isEmpty(), qPrintable(QStringList(errors.keys()).join(',')));
    QCOMPARE(tree.read(QStringLiteral("dst/copy/a.txt")), QByteArray("alpha"));
    QCOMPARE(tree.read(QStringLiteral("dst/copy/sub/b.bin")), QByteArray(5000, 'b'));
}

void TestCloudResource::moveToUnopenableSourceKeepsSource()
{
    TempTree tree;
    const QString path = tree.addFile(QStringLiteral("locked.bin"), "secret");
    // Write-only for the owner, so reading fails for any user but root, which the next line
    // detects.
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    if (QFile(path).open(QIODevice::ReadOnly))
        QSKIP("the file stays readable to this user (root)");
    LocalResource src(path, QStringLiteral("locked.bin"), QString(), false, nullptr);
    LocalResource dst(tree.filePath(QStringLiteral("out.bin")), QStringLiteral("out.bin"), QString(), false, nullptr);
    CopyErrors errors;
    src.moveTo(&dst, errors);
    // A single error keyed by the source's name with a 403 line, and the source must remain, so
    // the failed move deleted nothing.
    QCOMPARE(errors, (CopyErrors{{QStringLiteral("locked.bin"), QStringLiteral("HTTP/1.1 403 Forbidden")}}));
    QVERIFY(QFile::exists(path));
    // Read access is restored so the tree can be cleaned up.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestCloudResource::copyToFailingMakeDirCopiesNothing()
{
    TempTree tree;
    tree.addFile(QStringLiteral("src/a.txt"), "alpha");
    LocalResource src(tree.filePath(QStringLiteral("src")), QStringLiteral("src"), QString(), false, nullptr);
    // Its parent folder does not exist, so the folder cannot be made.
    LocalResource dst(tree.filePath(QStringLiteral("missing/dst")), QStringLiteral("dst"), QString(), false, nullptr);
    CopyErrors errors;
    src.copyTo(&dst, errors);
    // The error is keyed by the destination's name, since making that folder is what failed, and
    // not even missing/ may be created.
    QCOMPARE(errors, (CopyErrors{{QStringLiteral("dst"), QStringLiteral("HTTP/1.1 403 Forbidden")}}));
    QVERIFY(!QFileInfo::exists(tree.filePath(QStringLiteral("missing"))));
}

QTEST_GUILESS_MAIN(TestCloudResource)
#include "tst_cloudresource.moc"
