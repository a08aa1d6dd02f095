#pragma once

#include <QIODevice>

class CloudResource;

// Where a resource's content and attributes come from: a local file or a buffer in memory.
class IResourceBackend : public QIODevice
{
    Q_OBJECT

public:
    using QIODevice::QIODevice;

    // Seek, then read; empty when the seek fails.
    virtual QByteArray readAt(qint64 position, qint64 maxLength) = 0;
    // Give the item's attribute map to resource->setAttributes().
    virtual bool attach(CloudResource *resource) = 0;
    // As attach, and for a folder also hand its listing to resource->updateChildren().
    virtual bool reload(CloudResource *resource) = 0;
    virtual QString storageId() const = 0;
    virtual int handle() const = 0;
};
