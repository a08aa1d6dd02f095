// Content types of awkward file names, pinned to what the MIME database answers for them, asked
// through a bound opener as a listing asks. Each name is asked twice and the rows share one
// process, so remembered answers for one name must not leak to the next name of the same shape.

#include "beneathopener.h"
#include "mimetypes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The bytes used as image content; rows that let content decide expect them to be taken as
// image/png.
const QByteArray pngBytes = QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                                "1f15c4890000000d49444154789c6360000002000154a24f5d00000000"
                                                "49454e44ae426082");

} // namespace

class TestMimeTypes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contentType_data();
    void contentType();
    void sameAsTheDatabase_data();
    void sameAsTheDatabase();

private:
    // One temporary folder shared by all rows of both tests, so files from earlier rows stay in
    // it.
    QTemporaryDir m_dir;
};

// Stops the run if the temporary folder could not be made.
void TestMimeTypes::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Where a known suffix or name pattern matches, it decides over content: image bytes named
// "picture.txt" give text/plain, and under "PHOTO.JPG" they give image/jpeg. Without a suffix, or
// with an unknown one, content decides.
void TestMimeTypes::contentType_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text without suffix") << "notes" << QByteArray("plain words\n") << "text/plain";
    QTest::newRow("png without suffix") << "picture" << pngBytes << "image/png";
    // Follows the image row with the same shape of name, so a remembered image answer would show
    // up here.
    QTest::newRow("text without suffix after png") << "letter" << QByteArray("dear all\n") << "text/plain";
    QTest::newRow("binary without suffix")
        << "blob" << QByteArray("\x01\x02\x03\x00\xff\xfe", 6) << "application/octet-stream";
    QTest::newRow("empty without suffix") << "nothing" << QByteArray() << "application/x-zerosize";
    QTest::newRow("script without suffix")
        << "runme" << QByteArray("#!/bin/sh\necho hi\n") << "application/x-shellscript";
    QTest::newRow("png named like text") << "picture.txt" << pngBytes << "text/plain";
    QTest::newRow("double suffix") << "archive.tar.gz" << QByteArray("x") << "application/x-compressed-tar";
    QTest::newRow("single of double suffix") << "archive.gz" << QByteArray("x") << "application/gzip";
    QTest::newRow("three parts") << "a.b.c.txt" << QByteArray("x") << "text/plain";
    QTest::newRow("upper-case suffix") << "PHOTO.JPG" << pngBytes << "image/jpeg";
    QTest::newRow("upper-case double suffix") << "BACKUP.TAR.GZ" << QByteArray("x") << "application/x-compressed-tar";
    QTest::newRow("mixed-case suffix") << "Song.Mp3" << QByteArray("ID3") << "audio/mpeg";
    // Lower-case ".c" and upper-case ".C" map to different types, so suffix case matters for
    // these.
    QTest::newRow("case-sensitive suffix lower") << "x.c" << QByteArray("int main;") << "text/x-csrc";
    QTest::newRow("case-sensitive suffix upper") << "y.C" << QByteArray("int main;") << "text/x-c++src";
    QTest::newRow("dot file text") << ".hidden" << QByteArray("plain words\n") << "text/plain";
    QTest::newRow("dot file png") << ".shown" << pngBytes << "image/png";
    QTest::newRow("dot file with suffix") << ".config.txt" << QByteArray("x") << "text/plain";
    // The whole name ".gz" is a dot file, not a suffix, so content decides and gives text/plain.
    QTest::newRow("dot file named like a suffix") << ".gz" << QByteArray("x") << "text/plain";
    QTest::newRow("trailing dot") << "odd." << QByteArray("plain words\n") << "text/plain";
    QTest::newRow("unknown suffix text") << "v.qqq" << QByteArray("words") << "text/plain";
    QTest::newRow("unknown suffix png") << "w.qqq" << pngBytes << "image/png";
    QTest::newRow("whole-name pattern") << "Makefile" << QByteArray("all:\n") << "text/x-makefile";
    QTest::newRow("prefix pattern") << "README" << QByteArray("plain") << "text/x-readme";
    QTest::newRow("prefix pattern with suffix") << "README.md" << QByteArray("# hi") << "text/markdown";
    QTest::newRow("tilde backup") << "backup.txt~" << QByteArray("x") << "application/x-trash";
    // Pinned to the database's answer for this name, whatever the ELF-like start of the content.
    QTest::newRow("numbered suffix") << "lib.so.1"
                                     << QByteArray("\x7f"
                                                   "ELF")
                                     << "application/x-troff-man";
}

// Each row writes its file, then asks twice through the opener, once without it and once of
// QMimeDatabase directly; all four must equal the pinned name.
void TestMimeTypes::contentType()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QString path = m_dir.path() + QLatin1Char('/') + name;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    const QString top = m_dir.path();
    // The opener is bound to the temporary folder by its given path and its canonical path.
    const BeneathOpener opener(top, QFileInfo(top).canonicalFilePath());
    const QFileInfo info(path);
    QCOMPARE(MimeTypes::nameForFile(info, opener), expected);
    QCOMPARE(MimeTypes::nameForFile(info, opener), expected);
    QCOMPARE(MimeTypes::nameForFile(info), expected);
    // Asking the database directly checks that the pinned name is still the database's own answer.
    QCOMPARE(QMimeDatabase().mimeTypeForFile(info).name(), expected);
}

// Names near the patterns that only an expression decides (numbered suffixes, sets of
// characters at the end, literal text between wildcards), in both cases, with content that
// decides nothing: whatever the database answers, the look-up must answer too.
void TestMimeTypes::sameAsTheDatabase_data()
{
    QTest::addColumn<QString>("name");
    // Each name is also used as the row's name.
    const char *const names[] = {"page.3",     "PAGE.3",     "page.0",     "page.x3",    "film.anim1", "FILM.ANIMJ",
                                 "film.anim0", "film.animk", "anim1",      "lib.so.12",  "LIB.SO.4",   "lib.so.",
                                 "lib.so.x",   "libso.1",    "x.9",        "x.19",       "manual.1.gz", "x,v",
                                 "Y,V",        "y%",         "123.vdr",    "12.vdr",     "readme.txt", "README.1",
                                 "makefile.am", "core",      "Core",       "pom.xml",    "a.SO.9b",    "file_000013"};
    for (const char *name : names)
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestMimeTypes::sameAsTheDatabase()
{
    QFETCH(QString, name);
    // Files go in a "same" subfolder, apart from the first test's files; mkpath succeeds when the
    // folder already exists.
    const QString path = m_dir.path() + QStringLiteral("/same/") + name;
    QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/same")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("some words\n"), qint64(11));
    file.close();

    const QString top = m_dir.path();
    const BeneathOpener opener(top, QFileInfo(top).canonicalFilePath());
    const QFileInfo info(path);
    // The expected name is taken from the database at run time, so only agreement is checked, not
    // a fixed type.
    const QString expected = QMimeDatabase().mimeTypeForFile(info).name();
    QCOMPARE(MimeTypes::nameForFile(info, opener), expected);
    QCOMPARE(MimeTypes::nameForFile(info, opener), expected);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestMimeTypes)

#include "tst_mimetypes.moc"
