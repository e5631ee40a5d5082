#pragma once

#include "platform/FileSystem.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

// A map from relative path to modification date that only grows. Kept compact:
// a record holds one entry for every path it has ever seen in a tree that may
// have hundreds of thousands of entries.
class SnapshotMap {
public:
    SnapshotMap();
    ~SnapshotMap();
    SnapshotMap(const SnapshotMap &) = delete;
    SnapshotMap &operator=(const SnapshotMap &) = delete;

    std::optional<FileTime> find(std::string_view relativePath) const;
    void insertOrAssign(std::string_view relativePath, const FileTime &modified);
    std::size_t size() const;
    bool contains(std::string_view relativePath) const { return find(relativePath).has_value(); }
    void forEach(const std::function<void(std::string_view, const FileTime &)> &visit) const;
};
