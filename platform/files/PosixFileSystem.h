#pragma once

#include "platform/files/FileSystem.h"

#include <QByteArray>

// The file system as the kernel gives it: the deep walk (TreeWalk) reads
// directories with getdents64 and stats only the entries it yields, relative
// to their directory's descriptor, so a walk of a large tree costs little more
// than listing its folders; a listing (ParallelTreeWalk) lists several of them
// at once.
class PosixFileSystem : public FileSystem {
public:
    PosixFileSystem() = default;
    ~PosixFileSystem() override = default;

    WalkSummary enumerate(const QByteArray &root, const NameEndings &names, const SkippedFolders &skipped,
                          const Visitor &visit) const override;
    // On several threads at once, as many as this process may run on, up to
    // a few: the tree's folders below its first levels are shared out.
    TreeListing list(const QByteArray &root, const NameEndings &names,
                     const SkippedFolders &skipped) const override;
    bool exists(const QByteArray &path) const override;
    bool isDirectory(const QByteArray &path) const override;
};
