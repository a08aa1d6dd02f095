#pragma once

#include "linkmessage.h"

#include <QDateTime>
#include <QMetaType>

// A message a device sent on its own on its command link: a share update, a changed
// collection or a public link it made.
struct RelayNotice
{
    QString device; // the origin of the device's command link
    LinkMessage::LinkMessageType type = LinkMessage::Null;
    QVariantHash params;
    LinkAttributes attributes;
    QDateTime received;
};

Q_DECLARE_METATYPE(RelayNotice)
