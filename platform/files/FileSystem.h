#pragma once

#include "platform/files/NameEndings.h"
#include "platform/files/SkippedFolders.h"

#include <QByteArray>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A modification time at the file system's full resolution.
struct FileTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    // As a stat gives it (st_mtim).
    static FileTime of(const timespec &time)
    {
        return {std::int64_t(time.tv_sec), std::int32_t(time.tv_nsec)};
    }
    friend auto operator<=>(const FileTime &, const FileTime &) = default;
};

// A folder below a walk's root that it could not open, so nothing below it
// was met.
struct UnreadableFolder {
    // "/"-separated, below the walked root, no leading "/".
    std::string relativePath;
    // The errno of opening it.
    int error = 0;
    friend bool operator==(const UnreadableFolder &, const UnreadableFolder &) = default;
};

// What a walk came to besides the entries it visited.
struct WalkSummary {
    // Entries met, visited or not.
    std::size_t met = 0;
    // In the order the walk met them.
    std::vector<UnreadableFolder> unreadable;
};

// An entry a walk found, as a visitor of enumerate would have been told it.
struct WalkedEntry {
    std::string relativePath;
    FileTime modified;
};

// What a walk found, in the order enumerate would have visited it.
struct TreeListing {
    std::vector<WalkedEntry> entries;
    WalkSummary summary;
};

// The file-system operations the scans and the folder editing rely on. Paths are
// raw bytes: a name on disk need not be valid UTF-8, and the compiler must get
// exactly the bytes that are there.
class FileSystem {
public:
    // relativePath: the entry's path below the walked folder, "/"-separated, no
    // leading "/". modified: the entry's own modification time (links not followed).
    using Visitor = std::function<void(std::string_view relativePath, const FileTime &modified)>;

    virtual ~FileSystem() = default;

    // Calls visit once for every entry below root, at every depth, whose name
    // ends in one of names (every entry for none), a directory before its
    // contents. Entries of other names are neither examined nor dated, though
    // the directories among them are walked into, except those skipped says
    // to leave alone (the root itself is walked whatever its rule says). An
    // entry skipped leaves alone, file or folder, is not visited, and nothing
    // below a skipped folder is met. Directory links are yielded but not descended into. A root that is
    // missing or unreadable yields nothing; a sub-folder that cannot be opened
    // is listed in the summary, one that vanishes mid-walk, like an entry
    // that does, is left out. The visitor may run a child process that
    // changes the tree being walked.
    virtual WalkSummary enumerate(const QByteArray &root, const NameEndings &names,
                                  const SkippedFolders &skipped, const Visitor &visit) const = 0;

    // The entries enumerate would visit, in its order, all found before any
    // is returned: a walk that no visitor can change may read several
    // folders at once. An entry that vanishes after it was read is listed
    // all the same, as if it had vanished after its visit.
    virtual TreeListing list(const QByteArray &root, const NameEndings &names,
                             const SkippedFolders &skipped) const
    {
        TreeListing listing;
        listing.summary =
            enumerate(root, names, skipped, [&listing](std::string_view path, const FileTime &time) {
                listing.entries.push_back({std::string(path), time});
            });
        return listing;
    }

    // Something of any kind exists at path, a link counting by its target.
    // An empty path does not exist.
    virtual bool exists(const QByteArray &path) const = 0;

    // Exists and is a directory, a link counting by its target.
    virtual bool isDirectory(const QByteArray &path) const = 0;
};
