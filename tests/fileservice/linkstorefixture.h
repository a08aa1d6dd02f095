#pragma once

#include "localdb.h"
#include "plainlinkcreator.h"
#include "temptree.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>

#include <memory>

// The link store a public-link test runs against: the database in a folder of its own, the
// device's link creator answering it, and a second connection that reads the stored rows
// as they are on disk, not as the store reports them.
class LinkStoreFixture
{
public:
    bool open()
    {
        QStandardPaths::setTestModeEnabled(true);
        if (!LocalDB::instance()->openDatabase(m_data.path()))
            return false;
        m_creator = std::make_unique<PlainLinkCreator>(QStringLiteral("device-1"));
        if (!LocalDB::instance()->connected())
            return false;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), inspectorName());
        db.setDatabaseName(m_data.filePath(QStringLiteral("share.db")));
        return db.open();
    }

    void close()
    {
        QSqlDatabase::database(inspectorName()).close();
        QSqlDatabase::removeDatabase(inspectorName());
    }

    QSqlDatabase inspector() const { return QSqlDatabase::database(inspectorName()); }

    bool clearLinks()
    {
        QSqlQuery clear(inspector());
        return clear.exec(QStringLiteral("DELETE FROM links"));
    }

private:
    static QString inspectorName() { return QStringLiteral("inspector"); }

    TempTree m_data;
    std::unique_ptr<PlainLinkCreator> m_creator;
};
