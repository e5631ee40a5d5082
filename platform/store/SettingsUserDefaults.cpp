#include "platform/store/SettingsUserDefaults.h"

#include <QFileInfo>

namespace {

QString applicationFileName()
{
    // Asked of Qt rather than built here, so the place follows Qt's own rules
    // for XDG_CONFIG_HOME and its fallbacks.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Torvane"),
                     QStringLiteral("Torvane"))
        .fileName();
}

} // namespace

SettingsUserDefaults::SettingsUserDefaults(QObject *parent)
    : SettingsUserDefaults(applicationFileName(), parent)
{
}

SettingsUserDefaults::SettingsUserDefaults(const QString &fileName, QObject *parent)
    : UserDefaults(parent), settings_(std::make_unique<QSettings>(fileName, QSettings::NativeFormat))
{
    // Only the user's own file counts: a system-wide file must not supply
    // values that no preference shows.
    settings_->setFallbacksEnabled(false);
}

SettingsUserDefaults::~SettingsUserDefaults() = default;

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

void SettingsUserDefaults::store(const QString &key, const QVariant &value)
{
    settings_->setValue(key, value);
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

void SettingsUserDefaults::removeObjectForKey(const QString &key)
{
    settings_->remove(key);
    emit valueChanged(key);
}

bool SettingsUserDefaults::synchronize()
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
