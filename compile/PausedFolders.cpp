/*
 * The paused state lives in the settings alone: each call reads or writes them afresh and nothing
 * is cached here. The switch for all folders and the list of single ones are separate keys, so
 * turning the switch off leaves the folders listed singly still paused. Turning the switch off
 * removes its key instead of storing false.
 */
#include "compile/PausedFolders.h"

#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"

#include <QVariant>

bool PausedFolders::allPaused(const UserDefaults &defaults)
{
    return defaults.boolForKey(DefaultsKey::paused);
}

void PausedFolders::setAllPaused(UserDefaults &defaults, bool paused)
{
    if (paused)
        defaults.setBool(DefaultsKey::paused, true);
    else
        defaults.removeObjectForKey(DefaultsKey::paused);
}

QStringList PausedFolders::listed(const UserDefaults &defaults)
{
    const QVariant stored = defaults.objectForKey(DefaultsKey::pausedFolders);
    switch (stored.typeId()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        return stored.toStringList();
    case QMetaType::QString: {
        // The settings file gives a list of one back as its one text.
        const QString one = stored.toString();
        return one.isEmpty() ? QStringList() : QStringList{one};
    }
    default:
        return {};
    }
}

void PausedFolders::setListed(UserDefaults &defaults, const QStringList &folders)
{
    if (folders.isEmpty())
        defaults.removeObjectForKey(DefaultsKey::pausedFolders);
    else
        defaults.setObject(DefaultsKey::pausedFolders, folders);
}

bool PausedFolders::holds(const UserDefaults &defaults, const QString &path)
{
    // Paths are compared as whole text, so "/a/" does not match a listed "/a".
    return allPaused(defaults) || listed(defaults).contains(path);
}
