#pragma once

#include "platform/files/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// A map from relative path to modification date that only grows. Kept compact:
// a record holds one entry for every source path it has ever seen, and a
// project may have thousands of them.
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
    // Forgets every entry, and the memory they took.
    void clear();

private:
    struct Record;

    // Entries live one after another in fixed-size chunks (date, key length,
    // key bytes); the hash table holds only 32-bit references to them, in units
    // of 8 bytes. A chunk never moves, and no entry is ever removed.
    static constexpr unsigned chunkShift = 16;
    static constexpr std::size_t chunkSize = std::size_t{1} << chunkShift;
    static constexpr std::size_t unit = 8;
    static constexpr std::uint32_t oversized = 0xffffffffu;

    Record *recordAt(std::uint32_t reference) const;
    std::uint32_t allocateRecord(std::size_t keyLength);
    std::uint32_t *findSlot(std::string_view key, std::size_t hash) const;
    void growTable();

    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    // Bytes used in each chunk, so forEach can walk the entries in insertion order.
    std::vector<std::uint32_t> chunkUsed_;
    // 0 marks an empty slot; otherwise the entry's reference plus one.
    std::unique_ptr<std::uint32_t[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};
