/*
 * Maps the URL tokens of public links that devices announce to the announcing device and the item
 * in its tree, keeping one token per item and one owning device per token. Three hashes are kept
 * in step under one mutex: m_links (token to Link), m_tokenOfItem (origin, newline and item path
 * to token) and m_age (token to a serial number that grows with each put). Once there are more
 * than maxLinks links, put drops the token with the smallest serial. tokenOf and expiryOf are
 * lock-free helpers that normalise a device's data, take adapts relay notices to put, and find,
 * remove and removeItem read and delete under the same lock.
 */
#include "publiclinktable.h"

#include "relaynotice.h"

#include <QMutexLocker>
#include <QRegularExpression>

QString PublicLinkTable::tokenOf(const QString &nodeLink)
{
    // The '=' padding is matched but left out of the capture. For example, "/shared/ab+c/d=="
    // captures "ab+c/d", which becomes "ab-c_d" below.
    static const QRegularExpression shape(QStringLiteral("^/shared/([A-Za-z0-9+/]+)=*$"));
    const QRegularExpressionMatch match = shape.match(nodeLink);
    if (!match.hasMatch() || match.capturedLength(1) > 1024)
        return QString();
    QString token = match.captured(1);
    token.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    return token;
}

QDateTime PublicLinkTable::expiryOf(const QVariantHash &linkData)
{
    const auto setExpires = linkData.constFind(QStringLiteral("setExpires"));
    // An explicit false for setExpires means the link never expires, whatever "expires" holds;
    // when the key is missing, the decision falls to "expires".
    if (setExpires != linkData.constEnd() && !setExpires->toBool())
        return QDateTime();
    const QVariant value = linkData.value(QStringLiteral("expires"));
    if (value.userType() == QMetaType::QDateTime)
        return value.toDateTime().toUTC();
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return QDateTime();
    // The device's store keeps expiry as UTC text without a zone.
    QDateTime when = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (when.isValid()) {
        // setTimeSpec keeps the fields and only labels them UTC, so the clock time written by the
        // device is read as UTC rather than converted from local time.
        when.setTimeSpec(Qt::UTC);
        return when;
    }
    when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid())
        return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); // unreadable: treat as past, never as "never"
    // ISO text without an offset parses as local time and is relabelled UTC with the same fields;
    // text with an offset is converted to UTC.
    return when.timeSpec() == Qt::LocalTime ? QDateTime(when.date(), when.time(), Qt::UTC) : when.toUTC();
}

void PublicLinkTable::put(const QString &origin, const QString &path, const QString &nodeLink,
                          const QVariantHash &linkData)
{
    const QString token = tokenOf(nodeLink);
    QString itemPath = path;
    // Trailing slashes go but a lone "/" stays, so "/pc/docs//" and "/pc/docs" name the same item.
    while (itemPath.size() > 1 && itemPath.endsWith(QLatin1Char('/')))
        itemPath.chop(1);
    // Unusable input is ignored without any effect on the table.
    if (token.isEmpty() || origin.isEmpty() || itemPath.isEmpty())
        return;
    // The Link is built before the lock is taken, so the locked section covers only the hash
    // updates.
    Link link{token, nodeLink, origin, itemPath, expiryOf(linkData),
              linkData.value(QStringLiteral("writable")).toBool()};
    QMutexLocker lock(&m_mutex);
    const QString itemKey = origin + QLatin1Char('\n') + itemPath;
    // A new link for the item (a custom key) replaces the old one.
    const QString previous = m_tokenOfItem.value(itemKey);
    if (!previous.isEmpty() && previous != token) {
        m_links.remove(previous);
        m_age.remove(previous);
    }
    // A token is one device's: another device cannot take it over.
    const auto existing = m_links.constFind(token);
    if (existing != m_links.constEnd() && existing->origin != origin)
        return;
    // The same token moved to another item of the same device: the old item's key must no longer
    // point at it.
    if (existing != m_links.constEnd() && existing->itemPath != itemPath)
        m_tokenOfItem.remove(existing->origin + QLatin1Char('\n') + existing->itemPath);
    m_links.insert(token, link);
    m_tokenOfItem.insert(itemKey, token);
    // A repeated put of the same token also takes a new serial, so a link announced again counts
    // as the newest.
    m_age.insert(token, ++m_serial);
    // At most one link is added per put, so a single eviction brings the size back to maxLinks;
    // the scan over m_age is linear but runs only when the limit is exceeded.
    if (m_links.size() > maxLinks) {
        auto oldest = m_age.constBegin();
        for (auto it = m_age.constBegin(); it != m_age.constEnd(); ++it) {
            if (it.value() < oldest.value())
                oldest = it;
        }
        // The newest token holds the highest serial, so the link just inserted is never the one
        // dropped.
        const Link dropped = m_links.take(oldest.key());
        m_tokenOfItem.remove(dropped.origin + QLatin1Char('\n') + dropped.itemPath);
        m_age.remove(oldest.key());
    }
}

void PublicLinkTable::take(const RelayNotice &notice, const QString &hostName)
{
    if (notice.type != LinkMessage::GetPublicLink || hostName.isEmpty())
        return;
    QString itemPath = notice.params.value(QStringLiteral("itemPath")).toString();
    const QString hostPrefix = QLatin1Char('/') + hostName;
    // With host "pc", "/docs" becomes "/pc/docs", "/pc/docs" and "/pc" stay as they are, and
    // "/pcx" becomes "/pc/pcx".
    if (itemPath != hostPrefix && !itemPath.startsWith(hostPrefix + QLatin1Char('/')))
        itemPath = hostPrefix + itemPath;
    put(notice.device, itemPath,
        notice.params.value(QStringLiteral("link")).toString(), notice.params.value(QStringLiteral("linkData")).toHash());
}

bool PublicLinkTable::find(const QString &token, Link *link) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_links.constFind(token);
    // put never stores an empty token, so this check only turns an empty lookup into a plain miss.
    if (token.isEmpty() || it == m_links.constEnd())
        return false;
    *link = *it;
    return true;
}

void PublicLinkTable::remove(const QString &token)
{
    QMutexLocker lock(&m_mutex);
    // take returns a default Link with an empty token when there is none, which keeps the item map
    // untouched.
    const Link link = m_links.take(token);
    m_age.remove(token);
    if (!link.token.isEmpty())
        m_tokenOfItem.remove(link.origin + QLatin1Char('\n') + link.itemPath);
}

void PublicLinkTable::removeItem(const QString &origin, const QString &itemPath)
{
    QMutexLocker lock(&m_mutex);
    // An unknown item yields an empty token, and removing an empty token changes nothing since
    // none is ever stored.
    const QString token = m_tokenOfItem.take(origin + QLatin1Char('\n') + itemPath);
    m_links.remove(token);
    m_age.remove(token);
}

int PublicLinkTable::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_links.size();
}
