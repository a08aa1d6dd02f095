#include "kestromsettings.h"

#include "servicehost.h"

#include <QMetaProperty>
#include <QSettings>

KestromSettings::KestromSettings(QObject *parent) : QObject(parent), m_server(ServiceHost::current()) {}

KestromSettings::KestromSettings(const KestromSettings &other) : QObject(other.parent())
{
    copyFrom(other);
}

KestromSettings &KestromSettings::operator=(const KestromSettings &other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

// Through the property system, so that a property added later is copied,
// serialised and stored without touching these functions.
void KestromSettings::copyFrom(const KestromSettings &other)
{
    const QMetaObject *meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        property.write(this, property.read(&other));
    }
}

QJsonObject KestromSettings::toJson() const
{
    QJsonObject json;
    const QMetaObject *meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        json.insert(QString::fromLatin1(property.name()), QJsonValue::fromVariant(property.read(this)));
    }
    return json;
}

void KestromSettings::load(QSettings &store)
{
    const QMetaObject *meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        QMetaProperty property = meta->property(i);
        if (!property.isStored(this))
            continue;
        const QString key = QString::fromLatin1(property.name());
        QVariant value = store.value(key, property.read(this));
        // The store hands back text for values written by another program or by
        // hand; convert to the property's own type, keeping the current value
        // when the text does not convert.
        if (value.userType() != property.userType() && !value.convert(property.userType()))
            continue;
        property.write(this, value);
    }
}

void KestromSettings::save(QSettings &store) const
{
    const QMetaObject *meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.isStored(this))
            store.setValue(QString::fromLatin1(property.name()), property.read(this));
    }
}

void KestromSettings::registerMetaType()
{
    qRegisterMetaType<KestromSettings>("KestromSettings");
}
