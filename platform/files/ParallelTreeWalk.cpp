#include "platform/files/ParallelTreeWalk.h"

#include "platform/files/TreeWalk.h"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// The whole tree on the calling thread.
TreeListing alone(const QByteArray &root, const NameEndings &names, const SkippedFolders &skipped)
{
    TreeListing listing;
    const FileSystem::Visitor visit = [&listing](std::string_view path, const FileTime &time) {
        listing.entries.push_back({std::string(path), time});
    };
    TreeWalk<DirectoryReader> walk(names, skipped, visit);
    listing.summary.met = walk.run(root.constData());
    listing.summary.unreadable = walk.takeUnreadable();
    return listing;
}

// A folder handed out, and what its walk found.
struct Subtree {
    std::string relativePath;
    std::string path;
    // Where it goes among what the calling thread found itself.
    std::size_t entriesBefore = 0;
    std::size_t unreadableBefore = 0;
    std::vector<WalkedEntry> entries;
    std::vector<UnreadableFolder> unreadable;
    std::size_t met = 0;
    // The descriptors ran out before it was opened: walked again once the
    // other threads have given theirs back.
    bool again = false;
};

class Subtrees {
public:
    Subtrees(const NameEndings &names, const SkippedFolders &skipped) : names_(names), skipped_(skipped) {}

    void add(std::unique_ptr<Subtree> subtree)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            subtrees_.push_back(std::move(subtree));
        }
        ready_.notify_one();
    }

    void close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Walks subtrees until none is left and no more will come.
    void serve()
    {
        Subtree *current = nullptr;
        const FileSystem::Visitor visit = [&current](std::string_view path, const FileTime &time) {
            current->entries.push_back({std::string(path), time});
        };
        TreeWalk<DirectoryReader> walk(names_, skipped_, visit);
        while ((current = take()) != nullptr)
            walkSubtree(walk, *current);
    }

    static void walkSubtree(TreeWalk<DirectoryReader> &walk, Subtree &subtree)
    {
        subtree.entries.clear();
        subtree.met = walk.run(subtree.path.c_str(), subtree.relativePath, O_NOFOLLOW);
        subtree.unreadable = walk.takeUnreadable();
        // Another thread held the descriptors this one needed: the subtree is
        // walked again alone, as the one walk would have walked it.
        subtree.again =
            outOfDescriptors(walk.openError()) ||
            std::any_of(subtree.unreadable.begin(), subtree.unreadable.end(),
                        [&](const UnreadableFolder &folder) { return outOfDescriptors(folder.error); });
    }

    // Once every thread but the caller's has ended.
    std::vector<std::unique_ptr<Subtree>> &all() { return subtrees_; }

private:
    Subtree *take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return next_ < subtrees_.size() || closed_; });
        return next_ < subtrees_.size() ? subtrees_[next_++].get() : nullptr;
    }

    const NameEndings &names_;
    const SkippedFolders &skipped_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<Subtree>> subtrees_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

} // namespace

TreeListing ParallelTreeWalk::run(const QByteArray &root, const NameEndings &names,
                                  const SkippedFolders &skipped, int threads)
{
    TreeListing listing;
    Subtrees subtrees(names, skipped);
    std::vector<std::thread> helpers;
    const std::string base = root.toStdString() + '/';

    const FileSystem::Visitor visit = [&listing](std::string_view path, const FileTime &time) {
        listing.entries.push_back({std::string(path), time});
    };
    TreeWalk<DirectoryReader> walk(names, skipped, visit);
    if (threads > 1) {
        walk.deferBelow(sharedFromDepth, [&](std::string_view relativePath) {
            // A path the kernel would not take whole is left to the walk that
            // reaches it a folder at a time.
            if (base.size() + relativePath.size() >= PATH_MAX)
                return false;
            auto subtree = std::make_unique<Subtree>();
            subtree->relativePath = relativePath;
            subtree->path = base + subtree->relativePath;
            subtree->entriesBefore = listing.entries.size();
            subtree->unreadableBefore = walk.unreadableSoFar();
            subtrees.add(std::move(subtree));
            if (helpers.size() + 1 < std::size_t(threads)) {
                try {
                    helpers.emplace_back([&subtrees] { subtrees.serve(); });
                } catch (const std::system_error &) {
                    // No thread to be had: the calling thread walks its share.
                }
            }
            return true;
        });
    }
    std::size_t met = walk.run(root.constData());
    std::vector<UnreadableFolder> unreadable = walk.takeUnreadable();
    subtrees.close();
    subtrees.serve();
    for (std::thread &helper : helpers)
        helper.join();

    // The helpers held descriptors the calling thread's own levels needed:
    // what it could not open is read again the way one walk reads it.
    if (std::any_of(unreadable.begin(), unreadable.end(),
                    [](const UnreadableFolder &folder) { return outOfDescriptors(folder.error); }))
        return alone(root, names, skipped);

    std::vector<std::unique_ptr<Subtree>> &handedOut = subtrees.all();
    if (handedOut.empty()) {
        listing.summary.met = met;
        listing.summary.unreadable = std::move(unreadable);
        return listing;
    }
    {
        Subtree *current = nullptr;
        const FileSystem::Visitor again = [&current](std::string_view path, const FileTime &time) {
            current->entries.push_back({std::string(path), time});
        };
        TreeWalk<DirectoryReader> retry(names, skipped, again);
        for (const std::unique_ptr<Subtree> &subtree : handedOut) {
            if (!subtree->again)
                continue;
            current = subtree.get();
            Subtrees::walkSubtree(retry, *subtree);
        }
    }

    // Each subtree goes where the one walk would have walked into its folder.
    std::vector<WalkedEntry> own = std::move(listing.entries);
    listing.entries.clear();
    std::size_t entriesTaken = 0;
    std::size_t unreadableTaken = 0;
    for (const std::unique_ptr<Subtree> &subtree : handedOut) {
        for (; entriesTaken < subtree->entriesBefore; ++entriesTaken)
            listing.entries.push_back(std::move(own[entriesTaken]));
        for (; unreadableTaken < subtree->unreadableBefore; ++unreadableTaken)
            listing.summary.unreadable.push_back(std::move(unreadable[unreadableTaken]));
        std::move(subtree->entries.begin(), subtree->entries.end(), std::back_inserter(listing.entries));
        std::move(subtree->unreadable.begin(), subtree->unreadable.end(),
                  std::back_inserter(listing.summary.unreadable));
        met += subtree->met;
    }
    std::move(own.begin() + std::ptrdiff_t(entriesTaken), own.end(), std::back_inserter(listing.entries));
    std::move(unreadable.begin() + std::ptrdiff_t(unreadableTaken), unreadable.end(),
              std::back_inserter(listing.summary.unreadable));
    listing.summary.met = met;
    return listing;
}
