/*
 * Keeps both kinds of pause in the user's settings and reads them back on each call, so no second
 * copy can disagree with them. A setter writes the change, flushes it and then has the given
 * records re-evaluated against what is stored. A call that would change nothing returns before the
 * flush.
 */
#include "app/FolderPauses.h"

#include "compile/PausedFolders.h"
#include "compile/Watcher.h"
#include "platform/store/UserDefaults.h"

#include <algorithm>

bool FolderPauses::allPaused() const
{
    return PausedFolders::allPaused(*services_.defaults);
}

void FolderPauses::setAllPaused(bool paused, const QList<Watcher *> &records)
{
    if (paused == allPaused())
        return;
    PausedFolders::setAllPaused(*services_.defaults, paused);
    store();
    apply(records);
}

bool FolderPauses::isPausedOnItsOwn(const Watcher &record) const
{
    return PausedFolders::listed(*services_.defaults).contains(record.path());
}

void FolderPauses::setPaused(const QList<Watcher *> &chosen, bool paused, const QList<Watcher *> &records)
{
    QStringList listed = PausedFolders::listed(*services_.defaults);
    const QStringList before = listed;
    // A path already listed is not added again, and resuming removes every copy of it, so the list
    // differs from before only when something really changed.
    for (const Watcher *record : chosen) {
        if (paused && !listed.contains(record->path()))
            listed.append(record->path());
        else if (!paused)
            listed.removeAll(record->path());
    }
    if (listed == before)
        return;
    PausedFolders::setListed(*services_.defaults, listed);
    store();
    apply(records);
}

void FolderPauses::forgetUnlisted(const QList<Watcher *> &records)
{
    const QStringList listed = PausedFolders::listed(*services_.defaults);
    QStringList kept;
    for (const QString &path : listed) {
        if (std::any_of(records.begin(), records.end(),
                        [&](const Watcher *record) { return record->path() == path; }))
            kept.append(path);
    }
    // Filtering keeps the order, so the lists differ only if a path was dropped. No given record
    // has such a path, so none needs telling.
    if (kept != listed) {
        PausedFolders::setListed(*services_.defaults, kept);
        store();
    }
}

void FolderPauses::apply(const QList<Watcher *> &records)
{
    // Asked per record, not passed down from the setter: a folder resumed on its own stays held
    // while Pause Compiling is on.
    for (Watcher *record : records)
        record->setPaused(PausedFolders::holds(*services_.defaults, record->path()));
}

// A pause must outlive a crash as much as the list does; the list's own save
// tells the user when the settings cannot be written.
void FolderPauses::store()
{
    services_.defaults->synchronize();
}
