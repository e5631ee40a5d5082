#pragma once

#include <cstdint>

// The names and numbers of the keyed-archive format, shared by the writer and
// the reader so that the two cannot drift apart. They are the format's own:
// a list stored by another writer of the format reads the same.
namespace KeyedArchiveFormat {
inline constexpr std::uint64_t version = 100000;
inline constexpr const char *archiverName = "NSKeyedArchiver";
// The object numbered 0, which a reference to nothing points at.
inline constexpr const char *nullObject = "$null";

// Keys of the archive's top dictionary.
inline constexpr const char *versionKey = "$version";
inline constexpr const char *archiverKey = "$archiver";
inline constexpr const char *topKey = "$top";
inline constexpr const char *objectsKey = "$objects";
inline constexpr const char *rootKey = "root";

// Keys of every object and of its class description.
inline constexpr const char *classKey = "$class";
inline constexpr const char *classNameKey = "$classname";
inline constexpr const char *classesKey = "$classes";

// The classes the format itself brings, with their keys.
inline constexpr const char *objectClass = "NSObject";
inline constexpr const char *arrayClass = "NSArray";
inline constexpr const char *mutableArrayClass = "NSMutableArray";
inline constexpr const char *arrayObjectsKey = "NS.objects";
inline constexpr const char *urlClass = "NSURL";
inline constexpr const char *urlBaseKey = "NS.base";
inline constexpr const char *urlRelativeKey = "NS.relative";
} // namespace KeyedArchiveFormat
