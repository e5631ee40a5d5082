#pragma once

#include "platform/store/DefaultsKey.h"

#include <QByteArray>
#include <QObject>
#include <QString>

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

    // A write is visible to the next read from anywhere in the process, and
    // emits valueChanged(key).
    virtual void setData(const QString &key, const QByteArray &value) = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void removeObjectForKey(const QString &key) = 0;

    // Writes to permanent storage now; false when that failed.
    virtual bool synchronize() = 0;
    // Where the values are kept, for messages that tell the user what to fix.
    virtual QString storageLocation() const { return {}; }

signals:
    void valueChanged(const QString &key);
};
