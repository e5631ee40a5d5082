#pragma once

#include "platform/store/DefaultsKey.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// The application's user-defaults domain. No defaults are registered: an
// absent string reads as nothing and an absent "bare" as false.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~UserDefaults() override = default;

    virtual std::optional<QByteArray> dataForKey(const QString &key) const = 0;
    virtual std::optional<QString> stringForKey(const QString &key) const = 0;
    virtual bool boolForKey(const QString &key) const = 0;
    // A whole number written as one (by setInteger, or by hand in the
    // settings file); nothing when the value is absent or is no number.
    virtual std::optional<qint64> integerForKey(const QString &key) const
    {
        const QVariant value = objectForKey(key);
        if (!value.isValid())
            return std::nullopt;
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    // Whatever is stored under key, of any type; invalid when nothing is. A
    // store that holds only bytes and text need not say more than this.
    virtual QVariant objectForKey(const QString &key) const
    {
        if (const std::optional<QByteArray> data = dataForKey(key))
            return *data;
        if (const std::optional<QString> text = stringForKey(key))
            return *text;
        return {};
    }

    // A write is visible to the next read from anywhere in the process, and
    // emits valueChanged(key).
    virtual void setData(const QString &key, const QByteArray &value) = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void removeObjectForKey(const QString &key) = 0;
    // Stored as its decimal text, which is what a hand edit would write too.
    virtual void setInteger(const QString &key, qint64 value) { setString(key, QString::number(value)); }
    // Stores value as it is, whatever its type, so that objectForKey gives it
    // back; one of a type the store cannot keep goes in as text.
    virtual void setObject(const QString &key, const QVariant &value)
    {
        switch (value.typeId()) {
        case QMetaType::QByteArray:
            setData(key, value.toByteArray());
            break;
        case QMetaType::Bool:
            setBool(key, value.toBool());
            break;
        default:
            setString(key, value.toString());
        }
    }

    // Writes to permanent storage now; false when that failed.
    virtual bool synchronize() = 0;
    // Where the values are kept, for messages that tell the user what to fix.
    virtual QString storageLocation() const { return {}; }

signals:
    void valueChanged(const QString &key);
};
