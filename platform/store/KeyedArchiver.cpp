/*
 * Turns records into the bytes of a keyed archive, a flat array of objects that refer to each
 * other by index. The archiver numbers each record, lets it encode itself through encodeURL, and
 * adds texts and class descriptions when they are first needed. An object's number is its position
 * in objects_, so nothing may be removed or reordered until the archive is built. The nodes then
 * pass from the archiver to the archive's tree, which is written out and freed.
 */
#include "platform/store/KeyedArchiver.h"

#include "platform/store/KeyedArchiveFormat.h"

#include <QStringList>

#include <string_view>

namespace {

// Letters, digits and these stand in a path unescaped, as the platform writes
// file URLs; every other byte of the UTF-8 path, ";" included, is escaped.
constexpr std::string_view pathPunctuation = "-._~!$&'()*+,=:@/";

// Judges single bytes, so each byte of a multi-byte UTF-8 character fails and gets an escape of
// its own: "é" becomes %C3%A9.
bool passesUnescaped(unsigned char byte)
{
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
        return true;
    return pathPunctuation.find(char(byte)) != std::string_view::npos;
}

plist_t newClassList(const QStringList &classes)
{
    plist_t list = plist_new_array();
    for (const QString &name : classes)
        plist_array_append_item(list, plist_new_string(name.toUtf8().constData()));
    return list;
}

} // namespace

// Takes number 0 for the null object, which encodeURL refers to when it writes a URL without a
// base.
KeyedArchiver::KeyedArchiver()
{
    objects_.push_back(plist_new_string(KeyedArchiveFormat::nullObject));
}

// Finds nodes to free only when archiving ended before they were handed over, for instance by an
// exception while a record encoded itself.
KeyedArchiver::~KeyedArchiver()
{
    for (plist_t object : objects_)
        plist_free(object);
}

// Takes over ownership of node. The caller may go on filling it through its own pointer, but must
// not free it.
std::uint64_t KeyedArchiver::addObject(plist_t node)
{
    objects_.push_back(node);
    return objects_.size() - 1;
}

std::uint64_t KeyedArchiver::stringObject(const QString &text)
{
    // Equal texts share one object, as the platform's archiver does for one string.
    const auto found = strings_.constFind(text);
    if (found != strings_.constEnd())
        return *found;
    const std::uint64_t uid = addObject(plist_new_string(text.toUtf8().constData()));
    strings_.insert(text, uid);
    return uid;
}

// Looked up by className alone: a second call with the same name gets the first description, and
// its classes are ignored.
std::uint64_t KeyedArchiver::classObject(const QString &className, const QStringList &classes)
{
    const auto found = classes_.constFind(className);
    if (found != classes_.constEnd())
        return *found;
    plist_t description = plist_new_dict();
    plist_dict_set_item(description, KeyedArchiveFormat::classNameKey,
                        plist_new_string(className.toUtf8().constData()));
    plist_dict_set_item(description, KeyedArchiveFormat::classesKey, newClassList(classes));
    const std::uint64_t uid = addObject(description);
    classes_.insert(className, uid);
    return uid;
}

// Decodes the path and escapes it anew, so that the rule of passesUnescaped decides and not
// QUrl's. After the prefix, "/a b;c//" becomes "/a%20b%3Bc/".
QString KeyedArchiver::folderURLString(const QUrl &url)
{
    // The path's own bytes: a name that is not UTF-8 stays percent-encoded in
    // the URL and must reach the archive unchanged.
    QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    // Leaves at least one character, so the root path keeps its only slash, and the test at the
    // end does not add a second.
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);

    static const char hex[] = "0123456789ABCDEF";
    QByteArray text("file://");
    // Room for the worst case, where every byte takes three characters, and for the closing slash.
    text.reserve(text.size() + path.size() * 3 + 1);
    for (const char c : std::as_const(path)) {
        const auto byte = static_cast<unsigned char>(c);
        if (passesUnescaped(byte)) {
            text.append(c);
        } else {
            text.append('%');
            text.append(hex[byte >> 4]);
            text.append(hex[byte & 0xF]);
        }
    }
    if (!text.endsWith('/'))
        text.append('/');
    return QString::fromLatin1(text);
}

void KeyedArchiver::encodeURL(const QUrl &url, const QString &key)
{
    if (!current_)
        return;
    plist_t urlObject = plist_new_dict();
    // Numbered before its text and its class. When the first record encodes one URL, the record is
    // 2, the URL 3, its text 4, the URL class 5 and the record's class 6.
    const std::uint64_t uid = addObject(urlObject);
    plist_dict_set_item(urlObject, KeyedArchiveFormat::urlBaseKey, plist_new_uid(0));
    plist_dict_set_item(urlObject, KeyedArchiveFormat::urlRelativeKey,
                        plist_new_uid(stringObject(folderURLString(url))));
    plist_dict_set_item(
        urlObject, KeyedArchiveFormat::classKey,
        plist_new_uid(classObject(KeyedArchiveFormat::urlClass,
                                  {KeyedArchiveFormat::urlClass, KeyedArchiveFormat::objectClass})));
    // The record gets only the number; the URL object itself stays in objects_.
    plist_dict_set_item(current_, key.toUtf8().constData(), plist_new_uid(uid));
}

QByteArray KeyedArchiver::archivedDataWithRootObject(const std::vector<const KeyedEncodable *> &records)
{
    KeyedArchiver archiver;
    plist_t array = plist_new_dict();
    // Must be the first object added, since the root reference below is fixed at 1.
    archiver.addObject(array);

    plist_t members = plist_new_array();
    for (const KeyedEncodable *record : records) {
        // Every record is an object of its own, also when it names the same
        // folder as another: the list keeps both.
        plist_t object = plist_new_dict();
        const std::uint64_t uid = archiver.addObject(object);
        // Set only while this record encodes itself; at other times encodeURL has no target and
        // does nothing.
        archiver.current_ = object;
        record->encodeWithCoder(archiver);
        archiver.current_ = nullptr;
        const QString className = record->archivedClassName();
        plist_dict_set_item(
            object, KeyedArchiveFormat::classKey,
            plist_new_uid(archiver.classObject(
                className, {className, QString::fromLatin1(KeyedArchiveFormat::objectClass)})));
        plist_array_append_item(members, plist_new_uid(uid));
    }
    plist_dict_set_item(array, KeyedArchiveFormat::arrayObjectsKey, members);
    // For an empty list this class becomes number 2, right after the array.
    plist_dict_set_item(array, KeyedArchiveFormat::classKey,
                        plist_new_uid(archiver.classObject(KeyedArchiveFormat::mutableArrayClass,
                                                           {KeyedArchiveFormat::mutableArrayClass,
                                                            KeyedArchiveFormat::arrayClass,
                                                            KeyedArchiveFormat::objectClass})));

    plist_t objects = plist_new_array();
    for (plist_t object : archiver.objects_)
        plist_array_append_item(objects, object);
    // The nodes belong to the new array now; left here, they would be freed again by the
    // destructor.
    archiver.objects_.clear();

    plist_t top = plist_new_dict();
    plist_dict_set_item(top, KeyedArchiveFormat::rootKey, plist_new_uid(1));

    plist_t archive = plist_new_dict();
    plist_dict_set_item(archive, KeyedArchiveFormat::versionKey, plist_new_uint(KeyedArchiveFormat::version));
    plist_dict_set_item(archive, KeyedArchiveFormat::archiverKey,
                        plist_new_string(KeyedArchiveFormat::archiverName));
    plist_dict_set_item(archive, KeyedArchiveFormat::topKey, top);
    plist_dict_set_item(archive, KeyedArchiveFormat::objectsKey, objects);

    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(archive, &bytes, &length);
    // A copy, because the library's buffer is released next.
    QByteArray data(bytes, qsizetype(length));
    // Freed with the library's own allocator, whichever that is.
    plist_to_bin_free(bytes);
    // Frees the whole tree with every object in it, so it has to follow the conversion.
    plist_free(archive);
    return data;
}
