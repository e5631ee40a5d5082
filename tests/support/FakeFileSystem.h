#pragma once

#include "platform/files/FileSystem.h"

#include <QList>
#include <QSet>

#include <string>
#include <utility>
#include <vector>

// A walk that yields exactly the listed entries in the listed order (those
// with an ending asked for, whatever folders they are in: the rule of skipped
// folders is the real walk's), whatever the root, for orders and trees the
// disk cannot be made to give on demand.
class FakeFileSystem : public FileSystem {
public:
    WalkSummary enumerate(const QByteArray &root, const NameEndings &names, const SkippedFolders &skipped,
                          const Visitor &visit) const override;
    bool exists(const QByteArray &path) const override { return existing.contains(path); }
    bool isDirectory(const QByteArray &path) const override { return directories.contains(path); }

    std::vector<std::pair<std::string, FileTime>> entries;
    QSet<QByteArray> existing;
    QSet<QByteArray> directories;
    // Every root enumerate was asked to walk, in order.
    mutable QList<QByteArray> walkedRoots;
};
