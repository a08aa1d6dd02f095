/*
 * Tests PeerCredentials. ofSocket must report the kernel's record of the process at the other end
 * of a Unix socket, and report nothing for any other descriptor. isAdministrator must accept only
 * known peers that are uid 0 or belong to the named group. The administrator rows are built from
 * the local accounts nobody and root, so they fit the host, and the whole table is skipped when
 * either account is missing.
 */
#include "peercredentials.h"

#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool groupExists(const char *name)
{
    return ::getgrnam(name) != nullptr;
}

} // namespace

class TestPeerCredentials : public QObject
{
    Q_OBJECT

private slots:
    // The kernel's word on who connected, not anything the peer sends.
    void socketTellsItsPeer()
    {
        int pair[2] = {-1, -1};
        // Both ends of a socketpair belong to this process, so the peer seen from either end is
        // the test itself. That is why the checks below compare against this process's effective
        // ids and pid.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The descriptors are closed before any check, so a failing QVERIFY, which returns at
        // once, cannot leak them.
        const PeerCredentials::Identity peer = PeerCredentials::ofSocket(pair[0]);
        ::close(pair[0]);
        ::close(pair[1]);
        QVERIFY(peer.known);
        QCOMPARE(peer.uid, quint32(::geteuid()));
        QCOMPARE(peer.gid, quint32(::getegid()));
        QCOMPARE(peer.pid, qint64(::getpid()));
    }

    void notASocket()
    {
        // -1 is no descriptor at all, and a pipe end is a descriptor that is not a socket; both
        // must leave known false.
        QVERIFY(!PeerCredentials::ofSocket(-1).known);
        int pipeEnds[2] = {-1, -1};
        QCOMPARE(::pipe(pipeEnds), 0);
        const PeerCredentials::Identity peer = PeerCredentials::ofSocket(pipeEnds[0]);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        QVERIFY(!peer.known);
    }

    void administrator_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<quint32>("uid");
        QTest::addColumn<quint32>("gid");
        QTest::addColumn<QString>("group");
        QTest::addColumn<bool>("expected");

        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || !groupExists("root"))
            QSKIP("needs the accounts nobody and root");
        const group *nobodysGroup = ::getgrgid(nobody->pw_gid);
        // Empty when nobody's primary gid has no group entry; the primary-group row below is then
        // left out.
        const QString primary = nobodysGroup ? QString::fromLocal8Bit(nobodysGroup->gr_name) : QString();

        QTest::newRow("root, any group") << true << 0u << 0u << "no-such-group-kst" << true;
        QTest::newRow("root, no group named") << true << 0u << 0u << QString() << true;
        QTest::newRow("unknown peer, even with uid 0") << false << 0u << 0u << "root" << false;
        QTest::newRow("user outside the group") << true << quint32(nobody->pw_uid) << quint32(nobody->pw_gid)
                                                << "root" << false;
        // The peer's own gid alone makes the user a member here, with no group list involved.
        QTest::newRow("user whose process runs with the group's id")
            << true << quint32(nobody->pw_uid) << 0u << "root" << true;
        if (!primary.isEmpty()) {
            // The peer's gid matches no group, so only the account's primary group from the
            // password database can make this row true.
            QTest::newRow("the group is the user's primary one")
                << true << quint32(nobody->pw_uid) << 0xfffffff0u << primary << true;
        }
        QTest::newRow("group that does not exist") << true << quint32(nobody->pw_uid) << quint32(nobody->pw_gid)
                                                   << "no-such-group-kst" << false;
        QTest::newRow("no group named") << true << quint32(nobody->pw_uid) << quint32(nobody->pw_gid) << QString()
                                        << false;
        // A uid with no password entry gives no groups to look up, so even the root group is
        // refused.
        QTest::newRow("user without an account") << true << 0xfffffff0u << 0xfffffff0u << "root" << false;
    }

    void administrator()
    {
        QFETCH(bool, known);
        QFETCH(quint32, uid);
        QFETCH(quint32, gid);
        QFETCH(QString, group);
        QFETCH(bool, expected);

        // Built by hand rather than read from a socket, so any mix of known, uid and gid can be
        // tried.
        PeerCredentials::Identity peer;
        peer.known = known;
        peer.uid = uid;
        peer.gid = gid;
        QCOMPARE(PeerCredentials::isAdministrator(peer, group), expected);
    }
};

QTEST_GUILESS_MAIN(TestPeerCredentials)
#include "tst_peercredentials.moc"
