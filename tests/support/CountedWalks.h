/*
 * Passes both kinds of walk on to PosixFileSystem and returns its result unchanged, after raising
 * one shared counter and telling the observer, if there is one, which root is about to be walked.
 */
#pragma once

#include "platform/files/PosixFileSystem.h"

#include <QByteArray>

#include <functional>
#include <utility>

// The real walk, counted, and told to whoever wants to know of each one.
class CountedWalks : public PosixFileSystem {
public:
    using Observer = std::function<void(const QByteArray &root)>;

    explicit CountedWalks(Observer observer = {}) : observer_(std::move(observer)) {}

    WalkSummary enumerate(const QByteArray &root, const NameEndings &names, const SkippedFolders &skipped,
                          const Visitor &visit) const override
    {
        // The count already includes this walk when the observer runs.
        ++walks;
        if (observer_)
            observer_(root);
        return PosixFileSystem::enumerate(root, names, skipped, visit);
    }

    TreeListing list(const QByteArray &root, const NameEndings &names,
                     const SkippedFolders &skipped) const override
    {
        ++walks;
        if (observer_)
            observer_(root);
        return PosixFileSystem::list(root, names, skipped);
    }

    // Mutable because the overrides that raise it are const.
    mutable int walks = 0;

private:
    Observer observer_;
};
