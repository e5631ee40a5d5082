#pragma once

#include "platform/store/UserDefaults.h"

#include <QSettings>

#include <memory>

// The user-defaults domain in a QSettings file of the native format, every key
// at the top level. All objects on the same file within one process share
// Qt's cached copy of it, so a write through one is seen at once by the others.
class SettingsUserDefaults : public UserDefaults {
    Q_OBJECT
public:
    // The application's own domain: $XDG_CONFIG_HOME/Torvane/Torvane.conf.
    explicit SettingsUserDefaults(QObject *parent = nullptr);
    // A domain kept in fileName (tests give each case a file of its own).
    explicit SettingsUserDefaults(const QString &fileName, QObject *parent = nullptr);
    ~SettingsUserDefaults() override;

    std::optional<QByteArray> dataForKey(const QString &key) const override;
    // Nothing unless the stored value is text. The file keeps no types, so a
    // value written by setBool reads back, once reloaded, as "true" or "false".
    std::optional<QString> stringForKey(const QString &key) const override;
    bool boolForKey(const QString &key) const override;

    // Every write stores and emits valueChanged, also when the value is the
    // one already stored.
    void setData(const QString &key, const QByteArray &value) override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void removeObjectForKey(const QString &key) override;

    bool synchronize() override;
    QString storageLocation() const override;

private:
    void store(const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> settings_;
};
