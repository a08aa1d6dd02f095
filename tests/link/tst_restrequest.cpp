#include "restrequest.h"

#include <QtTest>

class TestRestRequest : public QObject
{
    Q_OBJECT

private slots:
    void urlAndAuthorization_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("authorization");
        QTest::newRow("check auth replaces the path") << "checkauth" << "https://node.example:8443/rest/checkauth"
                                                      << QByteArray("basic:YWxpY2U6c2U6Y3JldA==");
        QTest::newRow("add user on the given server") << "adduser" << "https://other.example:8443/api/v2/adduser"
                                                       << QByteArray("device:ABCDEFGHIJ");
        QTest::newRow("get ca below the base path") << "getca" << "https://node.example:8443/api/v2/getca"
                                                    << QByteArray("device:ABCDEFGHIJ");
        QTest::newRow("sign request") << "signcsr" << "https://node.example:8443/api/v2/signcsr"
                                      << QByteArray("device:ABCDEFGHIJ");
        QTest::newRow("remove key") << "removekey" << "https://node.example:8443/api/v2/removekey"
                                    << QByteArray("device:ABCDEFGHIJ");
    }

    void urlAndAuthorization()
    {
        QFETCH(QString, call);
        QFETCH(QString, url);
        QFETCH(QByteArray, authorization);
        // A base path other than "/rest" shows which calls keep it and which do not.
        const QUrl base(QStringLiteral("https://node.example:8443/api/v2"));
        const QString id = QStringLiteral("ABCDEFGHIJ");
        RestRequest request;
        if (call == "checkauth")
            request = RestRequest::checkAuth(base, "alice", "se:cret");
        else if (call == "adduser")
            request = RestRequest::addUser(base, "other.example", id, "user=bob");
        else if (call == "getca")
            request = RestRequest::getCa(base, id);
        else if (call == "signcsr")
            request = RestRequest::signCsr(base, id, "CSR", "alice");
        else
            request = RestRequest::removeKey(base, id);
        QCOMPARE(request.request.url().toString(), url);
        QCOMPARE(request.request.rawHeader("authorization"), authorization);
        if (call == "adduser")
            QCOMPARE(request.body, QByteArray("user=bob"));
        else if (call != "signcsr")
            QVERIFY(request.body.isEmpty());
    }

    void basicCredentialsAreUtf8()
    {
        const RestRequest request = RestRequest::checkAuth(QUrl("https://h/rest"), QString::fromUtf8("j\xc3\xbcrgen"),
                                                           "pw");
        QCOMPARE(request.request.rawHeader("authorization"), QByteArray("basic:asO8cmdlbjpwdw=="));
    }

    void signRequestBodyByteForByte()
    {
        const QByteArray csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
        const QByteArray expected = "--1BEF0A57BE110FD467A\r\n"
                                    "Content-Disposition: form-data; name=\"csr\"\r\n"
                                    "\r\n"
                                    "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n"
                                    "\r\n"
                                    "--1BEF0A57BE110FD467A\r\n"
                                    "Content-Disposition: form-data; name=\"user\"\r\n"
                                    "\r\n"
                                    "j\xc3\xbcrgen\r\n"
                                    "--1BEF0A57BE110FD467A--\r\n";
        const RestRequest request =
            RestRequest::signCsr(QUrl("https://h/rest"), "ID", csr, QString::fromUtf8("j\xc3\xbcrgen"));
        QCOMPARE(request.body, expected);
        QCOMPARE(request.request.rawHeader("content-type"),
                 QByteArray("multipart/form-data; boundary=1BEF0A57BE110FD467A"));
        QCOMPARE(request.request.header(QNetworkRequest::ContentLengthHeader).toInt(), expected.size());
    }
};

QTEST_GUILESS_MAIN(TestRestRequest)
#include "tst_restrequest.moc"
