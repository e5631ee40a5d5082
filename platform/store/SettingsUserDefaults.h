#pragma once

#include "platform/store/UserDefaults.h"

#include <QSettings>

#include <memory>

// The user-defaults domain in a QSettings file of the native format, every key
// at the top level. All objects on the same file within one process share one
// QSettings, so a write through one is seen at once by the others.
//
// What the process holds is never lost to what happened to the file while it
// ran: every write of the file holds every key held here. A file replaced or
// edited since it was last read or written is read again first, and its values
// win for the keys not changed here since; a file that is gone is written anew.
class SettingsUserDefaults : public UserDefaults {
    Q_OBJECT
public:
    // The application's own domain: $XDG_CONFIG_HOME/Torvane/Torvane.conf.
    explicit SettingsUserDefaults(QObject *parent = nullptr);
    // A domain kept in fileName (tests give each case a file of its own).
    explicit SettingsUserDefaults(const QString &fileName, QObject *parent = nullptr);
    // Writes what is still unwritten.
    ~SettingsUserDefaults() override;

    std::optional<QByteArray> dataForKey(const QString &key) const override;
    // Nothing unless the stored value is text. The file keeps no types, so a
    // value written by setBool reads back, once reloaded, as "true" or "false".
    std::optional<QString> stringForKey(const QString &key) const override;
    bool boolForKey(const QString &key) const override;
    // As the file gave it: text, a list of texts, bytes, or what Qt writes
    // other types as.
    QVariant objectForKey(const QString &key) const override;

    // Every write stores and emits valueChanged, also when the value is the
    // one already stored, and reaches the file once the event loop runs, or
    // at once with synchronize.
    void setData(const QString &key, const QByteArray &value) override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void setObject(const QString &key, const QVariant &value) override;
    void removeObjectForKey(const QString &key) override;

    bool synchronize() override;
    QString storageLocation() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void store(const QString &key, const QVariant &value);
    void scheduleSynchronize();
    // One write of the file with what the shared copy holds; false when it
    // did not reach the disk.
    bool writeFile() const;

    std::shared_ptr<QSettings> settings_;
    bool synchronizeScheduled_ = false;
};
