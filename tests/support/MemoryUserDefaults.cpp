/*
 * Keeps settings in a map of variants. Each setter or removal changes the map, then counts the
 * write, then emits valueChanged, so a directly connected listener already reads the new value and
 * count. Changing values directly skips both count and signal.
 */
#include "support/MemoryUserDefaults.h"

std::optional<QByteArray> MemoryUserDefaults::dataForKey(const QString &key) const
{
    const auto found = values.find(key);
    // The stored type must match exactly: a text under key gives nullopt, not its bytes.
    if (found == values.end() || found->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return found->toByteArray();
}

std::optional<QString> MemoryUserDefaults::stringForKey(const QString &key) const
{
    const auto found = values.find(key);
    if (found == values.end() || found->typeId() != QMetaType::QString)
        return std::nullopt;
    return found->toString();
}

bool MemoryUserDefaults::boolForKey(const QString &key) const
{
    // An absent key gives false; other types convert, so the text "false" is false too.
    return values.value(key).toBool();
}

void MemoryUserDefaults::setData(const QString &key, const QByteArray &value)
{
    values.insert(key, value);
    ++writes[key];
    emit valueChanged(key);
}

void MemoryUserDefaults::setString(const QString &key, const QString &value)
{
    values.insert(key, value);
    ++writes[key];
    emit valueChanged(key);
}

void MemoryUserDefaults::setBool(const QString &key, bool value)
{
    values.insert(key, value);
    ++writes[key];
    emit valueChanged(key);
}

void MemoryUserDefaults::setObject(const QString &key, const QVariant &value)
{
    values.insert(key, value);
    ++writes[key];
    emit valueChanged(key);
}

void MemoryUserDefaults::removeObjectForKey(const QString &key)
{
    values.remove(key);
    // Counted and signalled even when the key was absent.
    ++writes[key];
    emit valueChanged(key);
}

bool MemoryUserDefaults::synchronize()
{
    return synchronizeSucceeds;
}
