/*
 * Prints a device's shared folders and their entries to a text stream, listing again after a data
 * link connects or the relay brings an UpdateShare or CollectionChanged notice. The constructor
 * wires both relay signals to schedule(), which restarts a 500 ms single-shot timer, so a burst of
 * notices ends in a single call to list(). list() asks the host's root for its children through
 * the RelayClient, then asks each share in turn for its own. Both levels are sorted
 * case-insensitively before printing.
 */
#include "sharelister.h"

#include "linkmessage.h"
#include "relay.h"
#include "relayclient.h"
#include "relaynotice.h"

#include <QStringList>

namespace {

// Builds a FileInfo request for `path` that also asks for its children; the reply's attributes map
// each child's name to that child's attributes.
std::unique_ptr<LinkMessage> infoRequest(const QString &path)
{
    auto request = std::make_unique<LinkMessage>();
    request->setType(LinkMessage::FileInfo);
    request->insertParam(QStringLiteral("fullpath"), path);
    request->insertParam(QStringLiteral("children"), true);
    return request;
}

} // namespace

ShareLister::ShareLister(Relay *relay, const QString &hostName, QTextStream &out, QObject *parent)
    : QObject(parent), m_relay(relay), m_client(new RelayClient(relay, this)), m_hostName(hostName), m_out(out)
{
    // Announcements come in bursts (a share and its first changes); list once after them.
    m_delay.setSingleShot(true);
    m_delay.setInterval(500);
    connect(&m_delay, &QTimer::timeout, this, &ShareLister::list);
    connect(relay, &Relay::dataLinkConnected, this, &ShareLister::schedule);
    connect(relay, &Relay::noticeReceived, this, &ShareLister::noticeReceived);
}

ShareLister::~ShareLister() = default;

void ShareLister::schedule()
{
    // Restarting a running single-shot timer pushes its timeout back, so notices 200 ms apart give
    // one listing 500 ms after the last one.
    m_delay.start();
}

void ShareLister::noticeReceived(const RelayNotice &notice)
{
    if (notice.type == LinkMessage::UpdateShare || notice.type == LinkMessage::CollectionChanged)
        schedule();
}

void ShareLister::list()
{
    // Without a data link no call can go out; the next dataLinkConnected schedules the listing
    // again.
    if (m_client->dataLinks().isEmpty())
        return;
    const QString root = QLatin1Char('/') + m_hostName;
    // The root, "/" plus the host name, lists the shares as its children; if that call fails,
    // nothing more is printed until the next notice.
    const std::unique_ptr<LinkMessage> host = m_client->call(*infoRequest(root), -1, 10000);
    if (!host) {
        m_out << "Listing " << root << " failed: " << m_client->errorString() << Qt::endl;
        return;
    }
    QStringList shares = host->attributes().keys();
    shares.sort(Qt::CaseInsensitive);
    m_out << "Device " << m_hostName << " shares " << shares.size() << " folder(s)" << Qt::endl;
    for (const QString &share : qAsConst(shares)) {
        // A share whose listing fails is reported with the client's error and skipped, and the
        // remaining shares are still listed.
        const std::unique_ptr<LinkMessage> folder = m_client->call(*infoRequest(root + QLatin1Char('/') + share), -1,
                                                                   10000);
        if (!folder) {
            m_out << "  " << share << "/: " << m_client->errorString() << Qt::endl;
            continue;
        }
        m_out << "  " << share << "/" << Qt::endl;
        const auto entries = folder->attributes();
        QStringList names = entries.keys();
        names.sort(Qt::CaseInsensitive);
        for (const QString &name : qAsConst(names)) {
            const QVariantHash attributes = entries.value(name);
            // Folders get a trailing slash and no size; files show their size in bytes.
            const bool isDir = attributes.value(QStringLiteral("isDir")).toBool();
            m_out << "    " << name << (isDir ? "/" : "");
            if (!isDir)
                m_out << "  " << attributes.value(QStringLiteral("size")).toLongLong() << " bytes";
            m_out << Qt::endl;
        }
    }
}
