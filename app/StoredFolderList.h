#pragma once

#include "platform/Services.h"

#include <QByteArray>
#include <QVariant>

#include <memory>
#include <vector>

class Watcher;

// The folder list as it is stored under "watchers": read back into records,
// and a value this version cannot read set aside where no save replaces it.
class StoredFolderList {
public:
    explicit StoredFolderList(const Services &services) : services_(services) {}

    // The records of the stored value, each building (and so compiling) its
    // folder; what cannot be read is kept aside and told, and the rest is
    // restored.
    std::vector<std::unique_ptr<Watcher>> restore(const QVariant &stored);

private:
    std::vector<std::unique_ptr<Watcher>> restoreArchive(const QByteArray &stored);
    // Sets a stored list that cannot be restored aside under the first free
    // "watchers.unreadable" key, and says so.
    void keepUnreadable(const QVariant &stored, const QString &why);

    Services services_;
};
