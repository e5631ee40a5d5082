#pragma once

#include "platform/store/UserDefaults.h"

#include <QMap>
#include <QVariant>

// Settings held in memory, for the cases the real store cannot be made to show
// on demand (a write that fails), and to count what was written.
class MemoryUserDefaults : public UserDefaults {
public:
    std::optional<QByteArray> dataForKey(const QString &key) const override;
    std::optional<QString> stringForKey(const QString &key) const override;
    bool boolForKey(const QString &key) const override;
    void setData(const QString &key, const QByteArray &value) override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void removeObjectForKey(const QString &key) override;
    // Any value as it is, a list of texts too.
    QVariant objectForKey(const QString &key) const override { return values.value(key); }
    void setObject(const QString &key, const QVariant &value) override;
    bool synchronize() override;
    QString storageLocation() const override { return QStringLiteral("memory"); }

    QMap<QString, QVariant> values;
    // How often each key was written.
    QMap<QString, int> writes;
    bool synchronizeSucceeds = true;
};
