/*
 * Declares a backend whose bytes live in m_content and are read and written through m_buffer.
 * content() returns the array as it stands after any writes, and storageId() returns the
 * per-instance id made at construction.
 */
#pragma once

#include "iresourcebackend.h"

#include <QBuffer>
#include <QByteArray>

// Content held in memory: previews, scaled images, generated theme files.
class MemFileBackend : public IResourceBackend
{
    Q_OBJECT

public:
    MemFileBackend();
    MemFileBackend(const QByteArray &content, const QString &contentType);
    ~MemFileBackend() override;

    bool isSequential() const override { return false; }
    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 position) override;
    bool atEnd() const override;

    QByteArray readAt(qint64 position, qint64 maxLength) override;
    bool attach(CloudResource *resource) override;
    bool reload(CloudResource *resource) override;
    QString storageId() const override { return m_storageId; }
    int handle() const override { return 0; }

    QByteArray content() const;
    QString contentType() const { return m_contentType; }

protected:
    qint64 readData(char *data, qint64 maxLength) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    // Must stay declared before m_buffer: members are built in declaration order, and m_buffer is
    // built with this array's address.
    QByteArray m_content;
    QBuffer m_buffer;
    QString m_storageId;
    QString m_contentType;
};
