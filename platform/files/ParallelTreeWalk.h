#pragma once

#include "platform/files/FileSystem.h"

#include <QByteArray>

// The deep walk of TreeWalk on several threads at once, for a listing that no
// visitor changes meanwhile. A large tree is walked in the time of its
// largest subtrees rather than of all of them: the calling thread walks the
// first levels itself and hands each folder below them to whichever thread
// is free, which walks it whole as TreeWalk would. The subtrees are put back
// together in the order one TreeWalk would have met them, so a listing is
// the same however many threads read it.
class ParallelTreeWalk {
public:
    // Folders at this depth below the root (its own entries at depth 1) are
    // walked by the calling thread; the ones they hold are shared out.
    static constexpr std::size_t sharedFromDepth = 2;

    // threads: how many read at once, the calling one among them; the others
    // are started only when the tree goes deeper than sharedFromDepth.
    static TreeListing run(const QByteArray &root, const NameEndings &names, const SkippedFolders &skipped,
                           int threads);
};
