#pragma once

#include "platform/Services.h"

#include <QList>

class Watcher;

// The pauses the user sets, kept in the settings and carried out on the
// records: Pause Compiling for every folder, and the folders paused one by
// one. A record is held while either holds it.
class FolderPauses {
public:
    explicit FolderPauses(const Services &services) : services_(services) {}

    bool allPaused() const;
    void setAllPaused(bool paused, const QList<Watcher *> &records);
    // Whether the record is paused on its own, whatever Pause Compiling says.
    bool isPausedOnItsOwn(const Watcher &record) const;
    void setPaused(const QList<Watcher *> &chosen, bool paused, const QList<Watcher *> &records);
    // Drops the paused folders no record of the list stands for any more.
    void forgetUnlisted(const QList<Watcher *> &records);

private:
    // Tells every record whether it is held now; the ones let go scan once.
    void apply(const QList<Watcher *> &records);
    void store();

    Services services_;
};
