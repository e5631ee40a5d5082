/*
 * Stores paths and dates in append-only chunks and finds them through a hash table of small
 * references. insertOrAssign makes room in the table, looks for the slot, and appends a record
 * only for a new key; a known key has its date overwritten in place. As records never move,
 * growTable rehashes by copying references alone. forEach walks the chunks instead of the table,
 * relying on the fill counts that allocateRecord keeps.
 */
#include "compile/SnapshotMap.h"

#include <cstring>
#include <new>

// What one entry holds in its chunk, followed by the key bytes and padding up
// to the next 8-byte unit.
struct SnapshotMap::Record {
    std::int64_t seconds;
    std::int32_t nanoseconds;
    std::uint32_t keyLength;

    // The view points into the chunk itself, so it holds until the map is cleared or destroyed.
    std::string_view key() const { return {reinterpret_cast<const char *>(this + 1), keyLength}; }
    char *keyBytes() { return reinterpret_cast<char *>(this + 1); }
};

namespace {

std::size_t roundUpToUnit(std::size_t bytes, std::size_t unit)
{
    // With a unit of 8, 21 bytes become 28 / 8 * 8 = 24.
    return (bytes + unit - 1) / unit * unit;
}

std::size_t hashKey(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

} // namespace

SnapshotMap::SnapshotMap()
{
    // Records start at multiples of 8 bytes, so their alignment may not exceed that.
    static_assert(sizeof(Record) == 16 && alignof(Record) <= unit);
}

SnapshotMap::~SnapshotMap() = default;

void SnapshotMap::clear()
{
    chunks_.clear();
    chunkUsed_.clear();
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
}

SnapshotMap::Record *SnapshotMap::recordAt(std::uint32_t reference) const
{
    const std::size_t offset = std::size_t{reference} * unit;
    // Reference 8195 is byte 65560, which is chunk 1, offset 24.
    return reinterpret_cast<Record *>(chunks_[offset >> chunkShift].get() + (offset & (chunkSize - 1)));
}

std::uint32_t SnapshotMap::allocateRecord(std::size_t keyLength)
{
    const std::size_t bytes = roundUpToUnit(sizeof(Record) + keyLength, unit);
    if (bytes > chunkSize) {
        // A key longer than a chunk gets a block of its own, which takes up as
        // many chunk numbers as it spans so that references stay plain offsets.
        const std::size_t first = chunks_.size();
        // A key of 150000 bytes needs 150016 with its header and spans 3 numbers: one block, then
        // two null chunks.
        const std::size_t spanned = (bytes + chunkSize - 1) / chunkSize;
        chunks_.emplace_back(new std::byte[bytes]);
        // An oversized block holds exactly one entry; forEach knows it by this mark.
        chunkUsed_.push_back(oversized);
        for (std::size_t i = 1; i < spanned; ++i) {
            chunks_.emplace_back();
            chunkUsed_.push_back(0);
        }
        return static_cast<std::uint32_t>((first << chunkShift) / unit);
    }
    // After an oversized block the last chunk is a null one, so the next record opens a new chunk.
    // When a record does not fit in what is left of a chunk, that rest stays unused, as no record
    // may cross into another chunk.
    if (chunks_.empty() || !chunks_.back() || chunkUsed_.back() == oversized ||
        chunkSize - chunkUsed_.back() < bytes) {
        chunks_.emplace_back(new std::byte[chunkSize]);
        chunkUsed_.push_back(0);
    }
    const std::size_t chunk = chunks_.size() - 1;
    const std::size_t offset = (chunk << chunkShift) + chunkUsed_.back();
    chunkUsed_.back() += static_cast<std::uint32_t>(bytes);
    return static_cast<std::uint32_t>(offset / unit);
}

// Returns the slot holding the key, or the empty slot where it belongs. The table must exist: find
// returns early when the map is empty, and insertOrAssign grows the table before it calls this.
std::uint32_t *SnapshotMap::findSlot(std::string_view key, std::size_t hash) const
{
    // Linear probing over a power-of-two table; the caller keeps it at most
    // three quarters full, so a free slot always ends the search.
    const std::size_t mask = capacity_ - 1;
    for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
        std::uint32_t *slot = &slots_[index];
        if (*slot == 0)
            return slot;
        // The first record's reference is 0, which is why slots store one more and it is taken off
        // here.
        const Record *record = recordAt(*slot - 1);
        // Comparing the lengths first keeps memcmp within both keys.
        if (record->keyLength == key.size() && std::memcmp(record->key().data(), key.data(), key.size()) == 0)
            return slot;
    }
}

void SnapshotMap::growTable()
{
    const std::size_t oldCapacity = capacity_;
    std::unique_ptr<std::uint32_t[]> oldSlots = std::move(slots_);
    // Doubling from 16 keeps the capacity a power of two, which the mask in findSlot needs.
    capacity_ = oldCapacity == 0 ? 16 : oldCapacity * 2;
    slots_ = std::make_unique<std::uint32_t[]>(capacity_); // zeroed: all empty
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (oldSlots[i] == 0)
            continue;
        // Stored keys are distinct, so this search ends at an empty slot, and the slot value is
        // copied unchanged.
        const std::string_view key = recordAt(oldSlots[i] - 1)->key();
        *findSlot(key, hashKey(key)) = oldSlots[i];
    }
}

std::optional<FileTime> SnapshotMap::find(std::string_view relativePath) const
{
    if (size_ == 0)
        return std::nullopt;
    const std::uint32_t *slot = findSlot(relativePath, hashKey(relativePath));
    if (*slot == 0)
        return std::nullopt;
    const Record *record = recordAt(*slot - 1);
    return FileTime{record->seconds, record->nanoseconds};
}

void SnapshotMap::insertOrAssign(std::string_view relativePath, const FileTime &modified)
{
    // With 16 slots, the 13th key gives 13 * 4 = 52 > 48 and doubles the table; with none, 4 > 0
    // creates it. This comes before findSlot because growing replaces the slots that its pointer
    // refers to.
    if ((size_ + 1) * 4 > capacity_ * 3)
        growTable();
    std::uint32_t *slot = findSlot(relativePath, hashKey(relativePath));
    if (*slot == 0) {
        const std::uint32_t reference = allocateRecord(relativePath.size());
        Record *record = recordAt(reference);
        record->keyLength = static_cast<std::uint32_t>(relativePath.size());
        if (!relativePath.empty())
            std::memcpy(record->keyBytes(), relativePath.data(), relativePath.size());
        *slot = reference + 1;
        ++size_;
    }
    Record *record = recordAt(*slot - 1);
    record->seconds = modified.seconds;
    record->nanoseconds = modified.nanoseconds;
}

std::size_t SnapshotMap::size() const
{
    return size_;
}

void SnapshotMap::forEach(const std::function<void(std::string_view, const FileTime &)> &visit) const
{
    for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
        if (!chunks_[chunk])
            continue; // the tail of an oversized block
        const std::byte *base = chunks_[chunk].get();
        if (chunkUsed_[chunk] == oversized) {
            const auto *record = reinterpret_cast<const Record *>(base);
            visit(record->key(), FileTime{record->seconds, record->nanoseconds});
            continue;
        }
        for (std::size_t offset = 0; offset < chunkUsed_[chunk];) {
            const auto *record = reinterpret_cast<const Record *>(base + offset);
            visit(record->key(), FileTime{record->seconds, record->nanoseconds});
            // This step must round just as allocateRecord does, or the walk would land inside a
            // record.
            offset += roundUpToUnit(sizeof(Record) + record->keyLength, unit);
        }
    }
}
