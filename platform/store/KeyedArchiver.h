#pragma once

#include "platform/store/KeyedEncodable.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <plist/plist.h>

#include <cstdint>
#include <vector>

// Writes the folder list as a keyed archive in the binary property-list form
// that the platform's keyed archiver produces, so a list stored here reads the
// same as one stored there. Objects get their numbers in the order the
// platform's archiver hands them out: an object before what it refers to, its
// class description right after the first object of that class is complete.
class KeyedArchiver {
public:
    // The whole archive: an array of the records in the order given,
    // duplicates included; an empty list gives an archive of an empty array.
    static QByteArray archivedDataWithRootObject(const std::vector<const KeyedEncodable *> &records);
    // The same for any range of pointers to encodable records.
    template <typename Records>
    static QByteArray archivedDataWithRootObject(const Records &records)
    {
        return archivedDataWithRootObject(std::vector<const KeyedEncodable *>(records.begin(), records.end()));
    }

    // Called by a record while it encodes itself: stores url under key as a URL
    // object of its own.
    void encodeURL(const QUrl &url, const QString &key);

    // "file://" + every byte of the path percent-escaped but the characters a
    // path may carry as they are + "/": the text the platform gives a folder URL.
    static QString folderURLString(const QUrl &url);

    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver &) = delete;
    KeyedArchiver &operator=(const KeyedArchiver &) = delete;

private:
    KeyedArchiver();

    // Claims the next object number for a dictionary that is filled in later.
    std::uint64_t addObject(plist_t node);
    std::uint64_t stringObject(const QString &text);
    std::uint64_t classObject(const QString &className, const QStringList &classes);

    // The archive's objects, in number order; owned here until handed to the
    // archive.
    std::vector<plist_t> objects_;
    QHash<QString, std::uint64_t> strings_;
    QHash<QString, std::uint64_t> classes_;
    // The dictionary of the object being encoded, the target of encodeURL.
    plist_t current_ = nullptr;
};
