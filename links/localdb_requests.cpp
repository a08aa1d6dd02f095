// The requests for links and removals that worker threads make and the link creator
// answers, and the validation of what they ask for.
#include "localdb.h"

#include "linkslog.h"
#include "localdb_p.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <chrono>

using namespace LinkStore;

namespace {

const char *const dateFormat = "yyyy-MM-dd hh:mm:ss";

// Stored in UTC: expiry is compared with SQLite's datetime('now'), which is UTC.
QVariant dateText(const QVariant &value)
{
    return value.toDateTime().toUTC().toString(QLatin1String(dateFormat));
}

// Only a date-time can be stored as one; anything else would be stored as no
// date at all, which for an expiry means a link that never expires.
bool isStorableDate(const QVariant &value)
{
    if (value.userType() != QMetaType::QDateTime)
        return false;
    const QDateTime date = value.toDateTime();
    if (!date.isValid())
        return false;
    const int year = date.toUTC().date().year();
    return year >= 1 && year <= 9999;
}

} // namespace

QString LocalDB::requestLink(const QString &itemPath, const QString &filePath, const QVariantHash &linkData)
{
    if (!m_connected) {
        qCCritical(lcLinks) << "Not connected";
        emit error(itemPath);
        return QString();
    }
    const QString problem = linkDataProblem(linkData);
    if (!problem.isEmpty()) {
        qCWarning(lcLinks).noquote() << "Link refused:" << problem << itemPath;
        emit error(itemPath);
        return QString();
    }
    const bool onStoreThread = QThread::currentThread() == thread();
    if (!takeTurn(onStoreThread, m_addTimeoutMs)) {
        emit error(itemPath);
        return QString();
    }

    Lock locker(m_mutex);
    m_pendingLink.clear();
    m_pendingFilePath = filePath;
    m_pendingItemPath = itemPath;
    m_pendingLinkData = linkData;
    m_retryWanted = false;
    m_attempts = 0;
    const quint64 serial = ++m_lastSerial;
    m_currentSerial = serial;
    const QString key = isSet(linkData, "setKey") ? linkData.value(QStringLiteral("key")).toString() : QString();

    bool answered = false;
    if (onStoreThread) {
        // Nobody else can answer while this thread is here: run the creator now.
        locker.unlock();
        dispatch(serial, Answer::Added, itemPath, key);
        locker.lock();
        answered = m_answeredSerial == serial;
    } else {
        QMetaObject::invokeMethod(
            this, [this, serial, itemPath, key] { dispatch(serial, Answer::Added, itemPath, key); },
            Qt::QueuedConnection);
        answered = waitForAnswer(locker, serial, m_addTimeoutMs);
    }
    // Not answered: the pending item stays set, so that a late answer still
    // records the row for it unless a newer request has taken its place.
    const QString link = answered ? m_pendingLink : QString();
    locker.unlock();
    m_requestLock.unlock();
    return link;
}

void LocalDB::requestRemoval(const QString &itemPath)
{
    if (!m_connected) {
        emit error(itemPath);
        return;
    }
    const bool onStoreThread = QThread::currentThread() == thread();
    if (!takeTurn(onStoreThread, m_removeTimeoutMs)) {
        emit error(itemPath);
        return;
    }

    QVariantHash rowData;
    const QString link = linkForItem(itemPath, rowData);
    Lock locker(m_mutex);
    m_pendingLinkData = rowData;
    m_pendingLink = link;
    m_pendingItemPath = itemPath;
    m_pendingFilePath.clear();
    const quint64 serial = ++m_lastSerial;
    m_currentSerial = serial;

    bool answered = false;
    if (onStoreThread) {
        locker.unlock();
        dispatch(serial, Answer::Removed, itemPath, link);
        locker.lock();
        answered = m_answeredSerial == serial;
    } else {
        QMetaObject::invokeMethod(
            this, [this, serial, itemPath, link] { dispatch(serial, Answer::Removed, itemPath, link); },
            Qt::QueuedConnection);
        answered = waitForAnswer(locker, serial, m_removeTimeoutMs);
    }
    if (!answered) {
        // The link goes whether or not the creator heard about it.
        QSqlDatabase db = database();
        deleteRow(db, linkIdFor(itemPath));
        finishRequest();
    }
    locker.unlock();
    m_requestLock.unlock();
}

bool LocalDB::takeTurn(bool onStoreThread, int timeoutMs)
{
    // On the store's thread a held turn belongs to a worker waiting for this very
    // thread, so waiting for it would only stall both.
    if (m_requestLock.tryLock(onStoreThread ? 0 : timeoutMs))
        return true;
    qCWarning(lcLinks) << "Link request refused: another request is in flight";
    return false;
}

void LocalDB::dispatch(quint64 serial, Answer kind, const QString &itemPath, const QString &argument)
{
    {
        Lock locker(m_mutex);
        if (serial != m_currentSerial) {
            // Its caller gave up and a newer request owns the pending fields now.
            qCDebug(lcLinks).noquote() << "Dropping stale link request for" << itemPath;
            return;
        }
        m_dispatchingSerial = serial;
    }
    if (kind == Answer::Added) {
        // A creator whose link another item holds is asked again (see linkAdded).
        for (;;) {
            invokeAddLink(itemPath, argument);
            Lock locker(m_mutex);
            if (!m_retryWanted || m_currentSerial != serial)
                break;
            m_retryWanted = false;
        }
    } else {
        invokeRemoveLink(argument);
    }
    Lock locker(m_mutex);
    m_dispatchingSerial = 0;
    m_answered.notify_all();
}

bool LocalDB::waitForAnswer(Lock &locker, quint64 serial, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_answeredSerial != serial) {
        if (m_answered.wait_until(locker, deadline) == std::cv_status::no_timeout)
            continue;
        // A creator already running for this request answers within its call:
        // giving up now would hand its answer to the next caller.
        if (m_dispatchingSerial == serial) {
            m_answered.wait(locker);
            continue;
        }
        return m_answeredSerial == serial;
    }
    return true;
}

void LocalDB::finishRequest()
{
    m_pendingFilePath.clear();
    m_pendingItemPath.clear();
    m_answeredSerial = m_currentSerial;
    m_currentSerial = 0;
    m_answered.notify_all();
}

void LocalDB::invokeAddLink(QString fileName, QString key)
{
    if (QThread::currentThread() == thread())
        emit addLink(fileName, key);
    else
        QMetaObject::invokeMethod(this, "invokeAddLink", Qt::QueuedConnection, Q_ARG(QString, fileName),
                                  Q_ARG(QString, key));
}

void LocalDB::invokeRemoveLink(QString linkId)
{
    if (QThread::currentThread() == thread())
        emit removeLink(linkId);
    else
        QMetaObject::invokeMethod(this, "invokeRemoveLink", Qt::QueuedConnection, Q_ARG(QString, linkId));
}

void LocalDB::linkAdded(const QString &strLink)
{
    Lock locker(m_mutex);
    if (m_currentSerial == 0) {
        qCDebug(lcLinks).noquote() << "Ignoring link nobody asked for:" << strLink;
        return;
    }
    const QString link = withoutPadding(strLink);
    const QString itemPath = m_pendingItemPath;
    const qint64 id = linkIdFor(itemPath);
    QSqlDatabase db = database();

    bool exists = false;
    QString storedLink;
    QString storedFile;
    {
        QSqlQuery probe(db);
        probe.prepare(QStringLiteral("SELECT link, filepath from links where linkid = :linkid"));
        probe.bindValue(QStringLiteral(":linkid"), id);
        if (!probe.exec()) {
            qCWarning(lcLinks).noquote() << "Can't get link from db" << probe.lastError().text();
            failRequest(locker);
            return;
        }
        exists = probe.next();
        if (exists) {
            storedLink = withoutPadding(probe.value(0).toString());
            storedFile = probe.value(1).toString();
        }
    }

    const bool setKey = isSet(m_pendingLinkData, "setKey");
    const bool setExpires = isSet(m_pendingLinkData, "setExpires");
    const bool setMeet = isSet(m_pendingLinkData, "setMeet");
    const bool writable = m_pendingLinkData.value(QStringLiteral("writable")).toBool();
    const bool discuss = m_pendingLinkData.value(QStringLiteral("discuss")).toBool();
    const QVariant expires = dateText(m_pendingLinkData.value(QStringLiteral("expires")));
    const QVariant meet = dateText(m_pendingLinkData.value(QStringLiteral("meet")));

    // The row of this item path keeps its link unless a new key is asked for, or
    // the row was made for another file that went by the same path (a share
    // removed and another folder shared under its name): that link is not this
    // file's, and the row is taken over with a new one.
    const bool keepLink = exists && !setKey && !storedLink.isEmpty() && sameFile(storedFile, m_pendingFilePath);
    const QString result = keepLink ? storedLink : link;
    if (!keepLink && linkTaken(db, result, id)) {
        if (m_dispatchingSerial == m_currentSerial && ++m_attempts < maxLinkAttempts) {
            qCDebug(lcLinks).noquote() << "Link already taken, asking for another for" << itemPath;
            m_retryWanted = true;
            return;
        }
        qCWarning(lcLinks).noquote() << "Error while adding link: no free link for" << itemPath;
        failRequest(locker);
        return;
    }

    QSqlQuery query(db);
    if (exists) {
        query.prepare(QStringLiteral("UPDATE links SET %1 filepath = :filepath, writable = :writable, "
                                     "discuss = :discuss, expires = :expires, meet = :meet WHERE linkid = :linkid")
                          .arg(keepLink ? QString() : QStringLiteral("link = :link,")));
        if (!keepLink)
            query.bindValue(QStringLiteral(":link"), result);
        query.bindValue(QStringLiteral(":filepath"), m_pendingFilePath);
        query.bindValue(QStringLiteral(":expires"), setExpires ? expires : QVariant(QVariant::String));
        query.bindValue(QStringLiteral(":meet"), setMeet ? meet : QVariant(QVariant::String));
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        query.bindValue(QStringLiteral(":linkid"), id);
        if (!query.exec()) {
            qCWarning(lcLinks).noquote() << "Error while updating link:" << query.lastQuery()
                                         << query.lastError().text();
            failRequest(locker);
            return;
        }
    } else {
        query.prepare(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, %1 %2 writable, discuss) "
                                     "VALUES (:linkid, :link, :itempath, :filepath, %3 %4 :writable, :discuss)")
                          .arg(setExpires ? QStringLiteral("expires,") : QString(),
                               setMeet ? QStringLiteral("meet,") : QString(),
                               setExpires ? QStringLiteral(":expires,") : QString(),
                               setMeet ? QStringLiteral(":meet,") : QString()));
        query.bindValue(QStringLiteral(":linkid"), id);
        query.bindValue(QStringLiteral(":link"), result);
        query.bindValue(QStringLiteral(":itempath"), itemPath);
        query.bindValue(QStringLiteral(":filepath"), m_pendingFilePath);
        if (setExpires)
            query.bindValue(QStringLiteral(":expires"), expires);
        if (setMeet)
            query.bindValue(QStringLiteral(":meet"), meet);
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        if (!query.exec()) {
            qCWarning(lcLinks).noquote() << "Error while adding link:" << query.lastError().text();
            failRequest(locker);
            return;
        }
    }
    query.finish();

    // Only what is now in the table is handed out and announced.
    m_pendingLink = result;
    const QVariantHash linkData = m_pendingLinkData;
    finishRequest();
    locker.unlock();
    // Emitted unlocked, so that a receiver on this thread may call back into the store.
    emit publicLinkAdded(itemPath, result, linkData);
}

void LocalDB::failRequest(Lock &locker)
{
    const QString itemPath = m_pendingItemPath;
    m_pendingLink.clear();
    finishRequest();
    locker.unlock();
    emit error(itemPath);
}

bool LocalDB::linkTaken(const QString &link, const QString &itemPath)
{
    Lock locker(m_mutex);
    QSqlDatabase db = database();
    return linkTaken(db, withoutPadding(link), linkIdFor(itemPath));
}

bool LocalDB::linkTaken(QSqlDatabase &db, const QString &link, qint64 linkId)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT linkid from links where link = :link AND linkid != :linkid"));
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":linkid"), linkId);
    // Not knowing counts as taken: the row is not written on a guess.
    if (!query.exec())
        return true;
    return query.next();
}

QString LocalDB::linkDataProblem(const QVariantHash &linkData)
{
    if (isSet(linkData, "setExpires") && !isStorableDate(linkData.value(QStringLiteral("expires"))))
        return QStringLiteral("Invalid 'expires' attribute");
    if (isSet(linkData, "setMeet") && !isStorableDate(linkData.value(QStringLiteral("meet"))))
        return QStringLiteral("Invalid 'meet' attribute");
    return QString();
}

void LocalDB::linkRemoved(const QString &link)
{
    Q_UNUSED(link)
    Lock locker(m_mutex);
    if (m_currentSerial == 0)
        return;
    m_pendingLink.clear();
    QSqlDatabase db = database();
    deleteRow(db, linkIdFor(m_pendingItemPath));
    finishRequest();
}

void LocalDB::linkError(const QString &error)
{
    Lock locker(m_mutex);
    if (m_currentSerial == 0) {
        qCDebug(lcLinks).noquote() << "Error:" << error;
        return;
    }
    qCDebug(lcLinks).noquote() << "Error while adding" << m_pendingFilePath << ", removing from db.";
    QSqlDatabase db = database();
    deleteRow(db, linkIdFor(m_pendingItemPath));
    qCDebug(lcLinks).noquote() << "Error:" << error;
    m_pendingLink.clear();
    finishRequest();
}

void LocalDB::clientConnected()
{
    m_connected = true;
    purgeExpired();
    qCDebug(lcLinks) << "Shared links:" << existingLinks().size();
}
