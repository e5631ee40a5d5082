#include "platform/store/SettingsUserDefaults.h"

#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>

namespace {

QString applicationFileName()
{
    // Asked of Qt rather than built here, so the place follows Qt's own rules
    // for XDG_CONFIG_HOME and its fallbacks.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Torvane"),
                     QStringLiteral("Torvane"))
        .fileName();
}

// One QSettings per file in the process. Qt reads a file that changed again
// whenever any object on it is made or syncs, keeping only the changes not yet
// written: one made while the file is gone would empty the copy that all the
// others read from.
std::shared_ptr<QSettings> sharedSettings(const QString &fileName)
{
    static QHash<QString, std::weak_ptr<QSettings>> open;
    const QString path = QFileInfo(fileName).absoluteFilePath();
    std::shared_ptr<QSettings> settings = open.value(path).lock();
    if (!settings) {
        settings = std::make_shared<QSettings>(fileName, QSettings::NativeFormat);
        // Only the user's own file counts: a system-wide file must not supply
        // values that no preference shows.
        settings->setFallbacksEnabled(false);
        open.insert(path, settings);
    }
    return settings;
}

} // namespace

SettingsUserDefaults::SettingsUserDefaults(QObject *parent)
    : SettingsUserDefaults(applicationFileName(), parent)
{
}

SettingsUserDefaults::SettingsUserDefaults(const QString &fileName, QObject *parent)
    : UserDefaults(parent), settings_(sharedSettings(fileName))
{
    settings_->installEventFilter(this);
    // Made while others on the file live: it reads the file as it is now, as
    // a first one on it does.
    if (settings_.use_count() > 1)
        synchronize();
}

SettingsUserDefaults::~SettingsUserDefaults()
{
    if (synchronizeScheduled_)
        synchronize();
}

std::optional<QByteArray> SettingsUserDefaults::dataForKey(const QString &key) const
{
    const QVariant value = settings_->value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QString> SettingsUserDefaults::stringForKey(const QString &key) const
{
    const QVariant value = settings_->value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

bool SettingsUserDefaults::boolForKey(const QString &key) const
{
    const QVariant value = settings_->value(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString: {
        // What a bool becomes in the file, and what a person would write there.
        const QString text = value.toString().trimmed();
        return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
               text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
               (!text.isEmpty() && text.toLongLong() != 0);
    }
    default:
        return false;
    }
}

QVariant SettingsUserDefaults::objectForKey(const QString &key) const
{
    return settings_->value(key);
}

void SettingsUserDefaults::store(const QString &key, const QVariant &value)
{
    settings_->setValue(key, value);
    scheduleSynchronize();
    emit valueChanged(key);
}

void SettingsUserDefaults::setData(const QString &key, const QByteArray &value)
{
    store(key, value);
}

void SettingsUserDefaults::setString(const QString &key, const QString &value)
{
    store(key, value);
}

void SettingsUserDefaults::setBool(const QString &key, bool value)
{
    store(key, value);
}

void SettingsUserDefaults::setObject(const QString &key, const QVariant &value)
{
    store(key, value);
}

void SettingsUserDefaults::removeObjectForKey(const QString &key)
{
    settings_->remove(key);
    scheduleSynchronize();
    emit valueChanged(key);
}

void SettingsUserDefaults::scheduleSynchronize()
{
    if (synchronizeScheduled_)
        return;
    synchronizeScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (synchronizeScheduled_)
                synchronize();
        },
        Qt::QueuedConnection);
}

bool SettingsUserDefaults::eventFilter(QObject *watched, QEvent *event)
{
    // Qt's own deferred write would go to the file without the care below;
    // every write is scheduled here instead.
    if (watched == settings_.get() && event->type() == QEvent::UpdateRequest)
        return true;
    return UserDefaults::eventFilter(watched, event);
}

bool SettingsUserDefaults::synchronize()
{
    synchronizeScheduled_ = false;
    // Everything held, the unwritten changes included. Before it writes, Qt
    // reads a file that changed since it last read or wrote it, and keeps only
    // the unwritten changes on top: what a replacement lacks would be dropped,
    // and a file that is gone would take every value with it. So what was
    // held goes back in as a change of its own, where the file no longer has
    // it.
    QHash<QString, QVariant> held;
    for (const QString &key : settings_->allKeys())
        held.insert(key, settings_->value(key));
    if (!QFileInfo::exists(settings_->fileName())) {
        for (auto value = held.cbegin(); value != held.cend(); ++value)
            settings_->setValue(value.key(), value.value());
    }
    bool written = writeFile();
    bool restored = false;
    for (auto value = held.cbegin(); value != held.cend(); ++value) {
        if (!settings_->contains(value.key())) {
            settings_->setValue(value.key(), value.value());
            restored = true;
        }
    }
    if (restored)
        written = writeFile();
    return written;
}

bool SettingsUserDefaults::writeFile() const
{
    // QSettings keeps the first error it met for good, so a folder that was
    // fixed would still read as broken. A fresh object on the same file shares
    // the unwritten changes and reports on this attempt alone.
    QSettings attempt(settings_->fileName(), QSettings::NativeFormat);
    attempt.setFallbacksEnabled(false);
    attempt.sync();
    return attempt.status() == QSettings::NoError && attempt.isWritable();
}

QString SettingsUserDefaults::storageLocation() const
{
    return settings_->fileName();
}
