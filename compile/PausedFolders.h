#pragma once

#include <QString>
#include <QStringList>

class UserDefaults;

// Which folders' compiles are held, as the settings keep it across a restart:
// all of them ("paused"), or those listed one by one ("pausedFolders", the
// records' paths). The archived folder list knows nothing of it, so versions
// that do not pause read and write the same list.
namespace PausedFolders {
bool allPaused(const UserDefaults &defaults);
void setAllPaused(UserDefaults &defaults, bool paused);
QStringList listed(const UserDefaults &defaults);
// An empty list removes the key.
void setListed(UserDefaults &defaults, const QStringList &folders);
// Whether the folder at path compiles nothing for now: all are paused, or it is.
bool holds(const UserDefaults &defaults, const QString &path);
} // namespace PausedFolders
