#pragma once

#include "platform/files/DirectoryReader.h"
#include "platform/files/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The deep walk under the scans, over a reader of directory entries:
// DirectoryReader on the real file system, or in the tests one that hides the
// entries' types the way some file systems do.
//
// A scan decides by the sources' dates alone, so the walk examines an entry
// only when its name has an ending asked for, or when its directory does not
// say what it is: every other entry costs it its directory record, and a
// directory is walked into on the type the record gives, unless the rule of
// skipped folders leaves it alone; an entry of a name asked for that the rule
// leaves alone is not visited either. A sub-folder that cannot be opened is
// noted with the reason, for the scan to say; one that went away meanwhile is
// not, since there is nothing left to read.
//
// The walk holds a descriptor for at most openLevels of the directories it is
// inside, however deep the tree: going deeper than that, the shallowest level
// reads the rest of its listing into memory and gives its descriptor up, and
// gets one again by its path when it has an entry to examine or to open. A
// tree deeper than the process may have descriptors is walked whole all the
// same; running out of them anyway (other parts of the program hold some)
// only makes the walk give up more levels.
template <class Reader = DirectoryReader> class TreeWalk {
public:
    // Below the root, which keeps its descriptor throughout: deeper than any
    // project usually goes, so an ordinary walk never reopens a folder.
    static constexpr std::size_t openLevels = 32;

    // names: entries whose names end in one of them are visited.
    TreeWalk(const NameEndings &names, const SkippedFolders &skipped, const FileSystem::Visitor &visit)
        : names_(names), skipped_(skipped), nameAlone_(skipped.judgesByNameAlone()), visit_(visit)
    {
        path_.reserve(1024);
    }

    // Walks the tree below root (which may be given through a link); returns
    // how many entries it met, visited or not.
    std::size_t run(const char *root) { return run(root, std::string_view(), 0); }

    // Walks one folder of a larger walk's tree as that walk would have:
    // root is the folder's path, relativePath its path below the larger
    // walk's root, which every path visited, judged or noted starts with.
    // openFlags are added to the root's open (O_NOFOLLOW: the folder was
    // listed as a folder, not as a link). A root that cannot be opened is
    // noted as a sub-folder would be, with openError() saying why.
    std::size_t run(const char *root, std::string_view relativePath, int openFlags)
    {
        depth_ = 0;
        held_ = 0;
        lowest_ = 1;
        openError_ = 0;
        path_.assign(relativePath);
        unreadable_.clear();
        Level &top = levelAt(0);
        top.pathLength = path_.size();
        if (!top.reader.open(root, openFlags)) {
            openError_ = errno;
            if (!relativePath.empty() && isWorthNoting(openError_) && openError_ != EMFILE &&
                openError_ != ENFILE)
                unreadable_.push_back({path_, openError_});
            return 0;
        }
        std::size_t met = 0;
        DirectoryReader::Entry entry;
        for (;;) {
            Level &level = *levels_[depth_];
            if (!level.reader.next(entry)) {
                if (depth_ == 0)
                    break;
                leave();
                continue;
            }
            ++met;
            examine(level, entry);
        }
        top.reader.close();
        return met;
    }

    // The sub-folders the last run could not open.
    std::vector<UnreadableFolder> takeUnreadable() { return std::move(unreadable_); }
    std::size_t unreadableSoFar() const { return unreadable_.size(); }
    // Why the last run could not open its root; 0 when it could.
    int openError() const { return openError_; }

    // Folders deeper than depth (the root's own entries are at depth 1) are
    // offered to defer, by their relative path, instead of being walked into;
    // one it declines is walked as any other.
    using Defer = std::function<bool(std::string_view relativePath)>;
    void deferBelow(std::size_t depth, Defer defer)
    {
        deferDepth_ = depth;
        defer_ = std::move(defer);
    }

private:
    struct Level {
        Reader reader;
        // A descriptor opened again for a level whose reader gave its own up.
        int reopened = -1;
        // The level's relative path is the first pathLength bytes of path_.
        std::size_t pathLength = 0;
        // The folder as it was when the level let its descriptor go: a folder
        // renamed away and replaced meanwhile is not taken for it.
        dev_t device = 0;
        ino_t inode = 0;

        bool holds() const { return reader.isOpen() || reopened >= 0; }
        int fd() const { return reader.isOpen() ? reader.fd() : reopened; }
        void closeReopened()
        {
            if (reopened >= 0)
                ::close(reopened);
            reopened = -1;
        }
        ~Level() { closeReopened(); }
    };

    Level &levelAt(std::size_t depth)
    {
        while (levels_.size() <= depth)
            levels_.push_back(std::make_unique<Level>());
        return *levels_[depth];
    }

    void examine(Level &level, const DirectoryReader::Entry &entry)
    {
        const bool named = names_.matches(entry.name);
        bool isDirectory = entry.type == DT_DIR;
        struct stat status;
        if (named || entry.type == DT_UNKNOWN) {
            const int fd = descriptor();
            if (fd < 0) {
                level.reader.close(); // the folder is gone: its remaining entries with it
                return;
            }
            // Not following links: a link is an entry of its own, with its own
            // date, and a link to a directory is never walked into, so no
            // tree loops.
            if (::fstatat(fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return; // vanished since it was listed
            isDirectory = S_ISDIR(status.st_mode);
        }
        if (named) {
            appendName(level, entry.name);
            // A source the rule leaves alone is as good as not there: not
            // compiled, not reported.
            const bool skip = skipped_.skips(path_, isDirectory);
            if (!skip)
                visit_(std::string_view(path_), FileTime::of(status.st_mtim));
            path_.resize(level.pathLength);
            if (skip)
                return;
        }
        if (isDirectory && !skipsFolder(level, entry.name))
            enter(level, entry.name);
    }

    bool skipsFolder(const Level &level, const char *name)
    {
        // Most rules judge by the name: no path to build for each folder.
        if (nameAlone_)
            return skipped_.skips(name, true);
        appendName(level, name);
        const bool skip = skipped_.skips(path_, true);
        path_.resize(level.pathLength);
        return skip;
    }

    void appendName(const Level &level, const char *name)
    {
        path_.resize(level.pathLength);
        if (level.pathLength > 0)
            path_.push_back('/');
        path_.append(name);
    }

    // Gone, or replaced by a file or a link, since it was listed: nothing of
    // it is left to read, and nothing to say.
    static bool isWorthNoting(int error) { return error != ENOENT && error != ENOTDIR && error != ELOOP; }

    // Opens the sub-folder name of the current level as the next level down.
    void enter(Level &level, const char *name)
    {
        if (depth_ + 1 > deferDepth_) {
            appendName(level, name);
            const bool deferred = defer_(std::string_view(path_));
            path_.resize(level.pathLength);
            if (deferred)
                return;
        }
        const int fd = descriptor();
        if (fd < 0) {
            level.reader.close();
            return;
        }
        while (held_ >= openLevels && releaseShallowest()) {
        }
        Level &child = levelAt(depth_ + 1);
        while (!child.reader.openAt(fd, name, O_NOFOLLOW)) {
            const int error = errno;
            if ((error == EMFILE || error == ENFILE) && releaseShallowest())
                continue;
            if (isWorthNoting(error)) {
                appendName(level, name);
                unreadable_.push_back({path_, error});
                path_.resize(level.pathLength);
            }
            return;
        }
        appendName(level, name);
        child.pathLength = path_.size();
        ++depth_;
        ++held_;
        lowest_ = std::min(lowest_, depth_);
    }

    void leave()
    {
        Level &level = *levels_[depth_];
        if (level.holds())
            --held_;
        level.reader.close();
        level.closeReopened();
        --depth_;
        path_.resize(levels_[depth_]->pathLength);
    }

    // Gives up the descriptor of the shallowest level below the current one
    // that holds one; false when none does.
    bool releaseShallowest()
    {
        for (; lowest_ < depth_; ++lowest_) {
            Level &level = *levels_[lowest_];
            if (!level.holds())
                continue;
            struct stat status {};
            level.device = 0;
            level.inode = 0;
            if (::fstat(level.fd(), &status) == 0) {
                level.device = status.st_dev;
                level.inode = status.st_ino;
            }
            level.reader.release();
            level.closeReopened();
            --held_;
            ++lowest_;
            return true;
        }
        return false;
    }

    // The current level's descriptor, opened again by its path when the
    // level gave it up; -1 when the folder is no longer there.
    int descriptor()
    {
        Level &level = *levels_[depth_];
        if (level.holds())
            return level.fd();
        while (held_ >= openLevels && releaseShallowest()) {
        }
        int fd;
        while ((fd = reopen()) < 0) {
            if ((errno != EMFILE && errno != ENFILE) || !releaseShallowest())
                return -1;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_dev != level.device || status.st_ino != level.inode) {
            ::close(fd);
            return -1;
        }
        level.reopened = fd;
        ++held_;
        lowest_ = std::min(lowest_, depth_);
        return fd;
    }

    // Opens the current level's folder from the nearest level above that
    // holds a descriptor (the root always does), in as few steps as the
    // kernel's limit on a path's length allows.
    int reopen()
    {
        std::size_t from = depth_ - 1;
        while (!levels_[from]->holds())
            --from;
        int base = levels_[from]->fd();
        int owned = -1;
        while (from < depth_) {
            const std::size_t start = levels_[from]->pathLength + (levels_[from]->pathLength > 0 ? 1 : 0);
            std::size_t to = depth_;
            while (to > from + 1 && levels_[to]->pathLength - start >= PATH_MAX)
                --to;
            const std::string piece = path_.substr(start, levels_[to]->pathLength - start);
            const int fd = ::openat(base, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            const int error = errno;
            if (owned >= 0)
                ::close(owned);
            if (fd < 0) {
                errno = error;
                return -1;
            }
            base = owned = fd;
            from = to;
        }
        return owned;
    }

    const NameEndings names_;
    const SkippedFolders skipped_;
    const bool nameAlone_;
    const FileSystem::Visitor &visit_;
    std::vector<UnreadableFolder> unreadable_;
    int openError_ = 0;
    std::size_t deferDepth_ = SIZE_MAX;
    Defer defer_;
    // The relative path of the current folder, and of the entry being visited
    // while it is.
    std::string path_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::size_t depth_ = 0;
    // Levels below the root holding a descriptor.
    std::size_t held_ = 0;
    // No level between the root and this one holds a descriptor.
    std::size_t lowest_ = 1;
};
