#pragma once

#include <QByteArray>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// A modification time at the file system's full resolution.
struct FileTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    friend auto operator<=>(const FileTime &, const FileTime &) = default;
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
    // ends in nameEnding (every entry for an empty one), a directory before
    // its contents, and returns how many entries the walk met, visited or not.
    // Entries of other names are neither examined nor dated, though the
    // directories among them are walked into. Directory links are yielded but
    // not descended into. A root that is missing or unreadable yields nothing;
    // sub-folders that cannot be read and entries that vanish mid-walk are
    // left out silently. The visitor may run a child process that changes the
    // tree being walked.
    virtual std::size_t enumerate(const QByteArray &root, std::string_view nameEnding,
                                  const Visitor &visit) const = 0;

    // Something of any kind exists at path, a link counting by its target.
    // An empty path does not exist.
    virtual bool exists(const QByteArray &path) const = 0;

    // Exists and is a directory, a link counting by its target.
    virtual bool isDirectory(const QByteArray &path) const = 0;
};
