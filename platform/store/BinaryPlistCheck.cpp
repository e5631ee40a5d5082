/*
 * Decides whether a byte string is a binary property list that can be parsed at a bounded cost,
 * and gives the first problem found as text. The trailer is read first, since its sizes and counts
 * govern each later step. Then the extent of every object is recorded, every reference is checked,
 * and the references are followed from the top object. That order matters: the reference check
 * looks up the kinds of other objects, and the walk uses references as indexes without testing
 * them again.
 */
#include "platform/store/BinaryPlistCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t headerSize = 8;
constexpr std::uint64_t trailerSize = 32;

// The kinds of object, from the high half of an object's first byte.
enum Kind : unsigned char {
    simpleKind = 0x0, // null, false, true, fill
    integerKind = 0x1,
    realKind = 0x2,
    dateKind = 0x3,
    dataKind = 0x4,
    asciiKind = 0x5,
    utf16Kind = 0x6,
    uidKind = 0x8,
    arrayKind = 0xA,
    dictKind = 0xD,
};

// Reads size bytes, most significant first: 01 02 gives 258. More than eight bytes would push the
// first ones out of the result, so callers keep size to 8 or less and make sure the bytes exist.
std::uint64_t bigEndian(const unsigned char *bytes, unsigned size)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// What readObject keeps of an object, so that its references can be followed later without parsing
// the marker again. An object that is no container keeps a count of 0, and loops over references
// pass it by.
struct Object {
    unsigned char kind = 0;
    // Where its object references start, and how many there are; a
    // dictionary's keys come first, then its values.
    std::uint64_t references = 0;
    std::uint64_t referenceCount = 0;
};

class Framing {
public:
    explicit Framing(const QByteArray &data)
        : bytes_(reinterpret_cast<const unsigned char *>(data.constData())), size_(std::uint64_t(data.size()))
    {
    }

    std::optional<QString> check()
    {
        // The size is tested first: with fewer than 40 bytes the trailer would start inside the
        // header or before the data, and the comparison could read past the end.
        if (size_ < headerSize + trailerSize || std::memcmp(bytes_, "bplist00", headerSize) != 0)
            return QStringLiteral("the stored value is not a binary property list");
        const unsigned char *trailer = bytes_ + size_ - trailerSize;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        count_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        // Both sizes are divisors further on, so 0 must stop here; above 8 a number would not fit
        // bigEndian's result.
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return QStringLiteral("the stored property list's trailer is damaged");
        // Tested before the vectors are sized by it, so a damaged count cannot ask for a huge
        // allocation.
        if (count_ > BinaryPlistCheck::maxValues)
            return QStringLiteral("the stored property list holds more than %1 values")
                .arg(BinaryPlistCheck::maxValues);
        if (count_ == 0 || top_ >= count_)
            return QStringLiteral("the stored property list's top object is not one of its objects");
        // The objects lie between the header and the offset table, the table
        // between them and the trailer.
        if (table_ < headerSize || table_ > size_ - trailerSize ||
            count_ > (size_ - trailerSize - table_) / offsetSize_)
            return QStringLiteral("the stored property list's offset table lies outside it");

        // Every object is read before any reference is checked, because a reference may point
        // forward to an object with a higher number.
        objects_.resize(std::size_t(count_));
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (std::optional<QString> problem = readObject(i))
                return problem;
        }
        for (const Object &object : objects_) {
            if (std::optional<QString> problem = checkReferences(object))
                return problem;
        }
        return walk();
    }

private:
    std::uint64_t reference(const Object &object, std::uint64_t index) const
    {
        return bigEndian(bytes_ + object.references + index * referenceSize_, referenceSize_);
    }

    // The marker, the length and the extent of object i, all inside the
    // objects' part of the file.
    std::optional<QString> readObject(std::uint64_t i)
    {
        const auto outside = [] {
            return QStringLiteral("an object of the stored property list lies outside it");
        };
        // The table's extent was checked for all count_ entries, so reading entry i needs no test;
        // the offset it holds does.
        const std::uint64_t offset = bigEndian(bytes_ + table_ + i * offsetSize_, offsetSize_);
        if (offset < headerSize || offset >= table_)
            return outside();
        const unsigned char marker = bytes_[offset];
        const unsigned char kind = marker >> 4;
        const unsigned char info = marker & 0x0f;
        std::uint64_t at = offset + 1;

        // A length of 15 or more follows the marker as an integer object.
        std::uint64_t length = info;
        if (info == 0x0f && (kind == dataKind || kind == asciiKind || kind == utf16Kind ||
                             kind == arrayKind || kind == dictKind)) {
            // The length must be an integer of 1, 2, 4 or 8 bytes. For example, 5F 11 01 00 starts
            // an ASCII text: 11 announces a two-byte integer, and 01 00 makes the length 256.
            if (at >= table_ || bytes_[at] >> 4 != integerKind || (bytes_[at] & 0x0f) > 3)
                return QStringLiteral("an object of the stored property list has a damaged length");
            const unsigned lengthSize = 1u << (bytes_[at] & 0x0f);
            // at is below table_ here, so the subtraction cannot wrap.
            if (lengthSize > table_ - at - 1)
                return outside();
            length = bigEndian(bytes_ + at + 1, lengthSize);
            at += 1 + lengthSize;
        }

        std::uint64_t units = 0; // of payload after the marker and the length
        std::uint64_t unitSize = 1;
        Object &object = objects_[std::size_t(i)];
        object.kind = kind;
        switch (kind) {
        case simpleKind:
            if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xf)
                return unknownKind();
            break;
        case integerKind:
            if (info > 4)
                return unknownKind();
            // The low half is an exponent: 0 means one byte, 3 means 8, and the highest accepted,
            // 4, means 16.
            units = 1u << info;
            break;
        case realKind:
            if (info != 2 && info != 3)
                return unknownKind();
            units = 1u << info;
            break;
        case dateKind:
            if (info != 3)
                return unknownKind();
            units = 8;
            break;
        case dataKind:
        case asciiKind:
            units = length;
            break;
        case utf16Kind:
            units = length;
            unitSize = 2;
            break;
        case uidKind:
            if (info > 7)
                return unknownKind();
            // Unlike an integer, a uid stores its byte count less one: 0 is one byte, 7 is eight.
            units = info + 1u;
            break;
        case arrayKind:
        case dictKind:
            // Must come before the doubling below: a dictionary length of 2^63 would wrap to a
            // count of 0 and pass the extent test.
            if (length > table_)
                return outside();
            object.references = at;
            object.referenceCount = kind == dictKind ? length * 2 : length;
            units = object.referenceCount;
            unitSize = referenceSize_;
            break;
        default:
            return unknownKind();
        }
        // Dividing the room left, rather than multiplying the units, keeps large lengths from
        // overflowing. With 9 bytes left, a UTF-16 text of 4 units fits and one of 5 does not.
        if (units > (table_ - at) / unitSize)
            return outside();
        return std::nullopt;
    }

    static QString unknownKind()
    {
        return QStringLiteral("the stored property list holds a value of an unknown kind");
    }

    // Goes through the objects one by one, so it also covers those the walk never reaches.
    std::optional<QString> checkReferences(const Object &object) const
    {
        for (std::uint64_t n = 0; n < object.referenceCount; ++n) {
            const std::uint64_t target = reference(object, n);
            if (target >= count_)
                return QStringLiteral("the stored property list refers to an object it does not hold");
            // A dictionary of 3 pairs has 6 references: 0 to 2 are keys, 3 to 5 are values.
            const bool isKey = object.kind == dictKind && n < object.referenceCount / 2;
            if (isKey && objects_[std::size_t(target)].kind != asciiKind &&
                objects_[std::size_t(target)].kind != utf16Kind)
                return QStringLiteral("a key of the stored property list is not text");
        }
        return std::nullopt;
    }

    // Depth first from the top object with a stack of our own. Each object is
    // finished once: its height and the values it expands to are kept, so a
    // shared object costs one visit however often it is referred to.
    std::optional<QString> walk()
    {
        // An open object is on the current path, so meeting it again means a cycle. Meeting a done
        // one only means that it is shared, which is allowed.
        enum class Mark : unsigned char { unseen, open, done };
        std::vector<Mark> marks(std::size_t(count_), Mark::unseen);
        std::vector<std::uint16_t> heights(std::size_t(count_), 0);
        std::vector<std::uint64_t> values(std::size_t(count_), 0);
        // One level of the path: an object and the index of the reference to follow when the walk
        // comes back to it.
        struct Step {
            std::uint64_t object;
            std::uint64_t next;
        };
        std::vector<Step> path;
        path.push_back({top_, 0});
        marks[std::size_t(top_)] = Mark::open;
        while (!path.empty()) {
            // Refers into path, so it must not be used after the push_back below, which may move
            // the elements.
            Step &step = path.back();
            const Object &object = objects_[std::size_t(step.object)];
            if (step.next < object.referenceCount) {
                const std::uint64_t child = reference(object, step.next++);
                if (marks[std::size_t(child)] == Mark::open)
                    return QStringLiteral(
                        "the stored property list's objects refer to each other in a cycle");
                if (marks[std::size_t(child)] == Mark::unseen) {
                    // Every object on the path is a container already.
                    if (path.size() > std::size_t(BinaryPlistCheck::maxNesting))
                        return tooDeep();
                    marks[std::size_t(child)] = Mark::open;
                    path.push_back({child, 0});
                }
                continue;
            }
            // Every child is done: this object's figures follow from theirs.
            int height = 0;
            // Counts the object itself, then adds a child's figure once per reference. Arrays that
            // each refer twice to the next, above a single number, come to 3, 7, 15 and so on. The
            // cap at one above the limit keeps the sum from overflowing and still shows that the
            // limit was passed.
            std::uint64_t expanded = 1;
            for (std::uint64_t n = 0; n < object.referenceCount; ++n) {
                const auto child = std::size_t(reference(object, n));
                height = std::max(height, int(heights[child]));
                // A dictionary's key is a value of its own as well.
                expanded = std::min(expanded + values[child], BinaryPlistCheck::maxValues + 1);
            }
            // Only containers add a level: a number has height 0, an array of numbers 1, an array
            // holding that array 2.
            if (object.kind == arrayKind || object.kind == dictKind)
                ++height;
            // The test on the path's length is not enough. A done child is not entered again, so a
            // path of 40 leading to a shared object of height 40 shows up only here, as does an
            // empty container at level 65.
            if (height > BinaryPlistCheck::maxNesting)
                return tooDeep();
            if (expanded > BinaryPlistCheck::maxValues)
                return QStringLiteral("the stored property list holds more than %1 values")
                    .arg(BinaryPlistCheck::maxValues);
            heights[std::size_t(step.object)] = std::uint16_t(height);
            values[std::size_t(step.object)] = expanded;
            marks[std::size_t(step.object)] = Mark::done;
            path.pop_back();
        }
        // Objects that the top one never leads to stay unseen and count towards neither limit.
        return std::nullopt;
    }

    static QString tooDeep()
    {
        return QStringLiteral("the stored property list nests deeper than %1 levels")
            .arg(BinaryPlistCheck::maxNesting);
    }

    // Borrowed from the QByteArray given to the constructor, which must outlive this object.
    const unsigned char *bytes_;
    std::uint64_t size_;
    unsigned offsetSize_ = 0;
    unsigned referenceSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t top_ = 0;
    // Start of the offset table, and so also the end of the part where objects may lie.
    std::uint64_t table_ = 0;
    // Indexed by object number, the same numbers that references hold.
    std::vector<Object> objects_;
};

} // namespace

std::optional<QString> BinaryPlistCheck::findProblem(const QByteArray &data)
{
    return Framing(data).check();
}
