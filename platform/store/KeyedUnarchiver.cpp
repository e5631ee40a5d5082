#include "platform/store/KeyedUnarchiver.h"

#include "platform/store/BinaryPlistCheck.h"
#include "platform/store/KeyedArchiveFormat.h"

#include <QStringDecoder>
#include <QStringList>

#include <cstdlib>
#include <utility>

namespace {

using namespace KeyedArchiveFormat;
// Deeper than any archive of the folder list nests; beyond it the data is
// taken for garbage rather than walked.
constexpr int maxNesting = 32;
// A URL relative to a URL relative to ... : the platform writes one level at
// most, a few more cost nothing.
constexpr int maxBaseChain = 8;

std::optional<QString> stringValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text, qsizetype(length));
}

std::optional<std::uint64_t> uidValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UID)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
}

plist_t dictItem(plist_t dict, const char *key)
{
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    return plist_dict_get_item(dict, key);
}

// Every element, in order. The library finds an element by index by walking
// its list from the start, so a loop over the indexes of a long array would
// cost its length squared.
std::vector<plist_t> arrayItems(plist_t array)
{
    std::vector<plist_t> items;
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return items;
    plist_array_iter iter = nullptr;
    plist_array_new_iter(array, &iter);
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, iter, &item);
        if (!item)
            break;
        items.push_back(item);
    }
    std::free(iter);
    return items;
}

// Collects every object reference held anywhere inside one object's value.
bool collectReferences(plist_t node, int depth, std::vector<std::uint64_t> &references)
{
    if (depth > maxNesting)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_UID:
        references.push_back(*uidValue(node));
        return true;
    case PLIST_ARRAY: {
        for (plist_t item : arrayItems(node)) {
            if (!collectReferences(item, depth + 1, references))
                return false;
        }
        return true;
    }
    case PLIST_DICT: {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        bool ok = true;
        while (ok) {
            plist_t value = nullptr;
            // No key asked for: the library asserts that a key holds no NUL
            // when it hands one out, and a damaged archive's key may.
            plist_dict_next_item(node, iter, nullptr, &value);
            if (!value)
                break;
            ok = collectReferences(value, depth + 1, references);
        }
        std::free(iter);
        return ok;
    }
    default:
        return true;
    }
}

// The local path named by a "file:" URL text, as bytes; nothing when the text
// is no file URL of this machine.
std::optional<QByteArray> filePathBytes(const QString &text)
{
    if (!text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
        return std::nullopt;
    QString rest = text.mid(5);
    if (rest.startsWith(QLatin1String("//"))) {
        rest = rest.mid(2);
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        const QString host = slash < 0 ? rest : rest.left(slash);
        if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return std::nullopt;
        rest = slash < 0 ? QString() : rest.mid(slash);
    }
    // An unescaped "?" or "#" ends the path, as in any URL.
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i] == QLatin1Char('?') || rest[i] == QLatin1Char('#')) {
            rest.truncate(i);
            break;
        }
    }
    if (!rest.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QByteArray path = QByteArray::fromPercentEncoding(rest.toUtf8());
    if (path.contains('\0'))
        return std::nullopt;
    return path;
}

QUrl folderURL(const QByteArray &path)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(path);
    if (!decoder.hasError())
        return QUrl::fromLocalFile(decoded);
    // A name that is not UTF-8 stays percent-encoded, so its bytes come back
    // exactly as they are on disk.
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(QString::fromLatin1(path.toPercentEncoding("/")), QUrl::StrictMode);
    return url;
}

} // namespace

KeyedUnarchiver::~KeyedUnarchiver() = default;
KeyedUnarchiver::KeyedUnarchiver(KeyedUnarchiver &&other) noexcept = default;
KeyedUnarchiver &KeyedUnarchiver::operator=(KeyedUnarchiver &&other) noexcept = default;

KeyedUnarchiver::RecordScope::~RecordScope()
{
    coder_.current_ = previous_;
}

KeyedUnarchiver::RecordScope KeyedUnarchiver::beginRecord(int index)
{
    const int previous = current_;
    current_ = index;
    problem_.clear();
    return RecordScope(*this, previous);
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::fromData(const QByteArray &data, QString *error)
{
    const auto fail = [error](const QString &why) -> std::optional<KeyedUnarchiver> {
        if (error)
            *error = why;
        return std::nullopt;
    };

    // The library's own length is 32 bits; anything near that is no folder list.
    if (data.isEmpty() || data.size() >= qsizetype(INT32_MAX))
        return fail(QStringLiteral("the stored value is empty or far too large"));
    if (!plist_is_binary(data.constData(), uint32_t(data.size())))
        return fail(QStringLiteral("the stored value is not a binary property list"));
    // The library recurses and copies as the data says; data that would
    // exhaust the stack or the memory is refused before it gets there.
    if (const std::optional<QString> problem = BinaryPlistCheck::findProblem(data))
        return fail(*problem);

    KeyedUnarchiver coder;
    plist_t archive = nullptr;
    plist_from_bin(data.constData(), uint32_t(data.size()), &archive);
    if (!archive)
        return fail(QStringLiteral("the stored property list is damaged"));
    coder.archive_.reset(archive);

    if (plist_get_node_type(archive) != PLIST_DICT)
        return fail(QStringLiteral("the stored property list is not a keyed archive"));
    if (stringValue(dictItem(archive, archiverKey)) != QLatin1String(archiverName))
        return fail(QStringLiteral("the stored value was not written by a keyed archiver"));
    plist_t version = dictItem(archive, versionKey);
    uint64_t versionValue = 0;
    if (!version || plist_get_node_type(version) != PLIST_UINT)
        return fail(QStringLiteral("the stored archive has no version"));
    plist_get_uint_val(version, &versionValue);
    if (versionValue != KeyedArchiveFormat::version)
        return fail(QStringLiteral("the stored archive has version %1, not %2")
                        .arg(versionValue)
                        .arg(KeyedArchiveFormat::version));

    plist_t objects = dictItem(archive, objectsKey);
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY)
        return fail(QStringLiteral("the stored archive has no objects"));
    coder.objects_ = arrayItems(objects);
    coder.objectCount_ = coder.objects_.size();
    const std::optional<std::uint64_t> root = uidValue(dictItem(dictItem(archive, topKey), rootKey));
    if (!root)
        return fail(QStringLiteral("the stored archive has no root object"));

    // Every reference that the root reaches must name an object, and none may
    // lead back to an object that refers to it: a folder list has no cycles.
    enum class Mark : unsigned char { Unseen, Open, Done };
    std::vector<Mark> marks(coder.objectCount_, Mark::Unseen);
    struct Step {
        std::uint64_t uid;
        std::vector<std::uint64_t> references;
        std::size_t next = 0;
    };
    if (*root >= coder.objectCount_)
        return fail(QStringLiteral("the stored archive refers to an object it does not hold"));
    std::vector<Step> path;
    path.push_back({*root, {}});
    marks[*root] = Mark::Open;
    if (!collectReferences(coder.object(*root), 0, path.back().references))
        return fail(QStringLiteral("the stored archive nests too deeply"));
    while (!path.empty()) {
        Step &step = path.back();
        if (step.next == step.references.size()) {
            marks[step.uid] = Mark::Done;
            path.pop_back();
            continue;
        }
        const std::uint64_t uid = step.references[step.next++];
        if (uid >= coder.objectCount_)
            return fail(QStringLiteral("the stored archive refers to an object it does not hold"));
        if (marks[uid] == Mark::Open)
            return fail(QStringLiteral("the stored archive's objects refer to each other in a cycle"));
        if (marks[uid] == Mark::Done)
            continue;
        marks[uid] = Mark::Open;
        Step next{uid, {}};
        if (!collectReferences(coder.object(uid), 0, next.references))
            return fail(QStringLiteral("the stored archive nests too deeply"));
        path.push_back(std::move(next));
    }

    plist_t array = coder.object(*root);
    if (!coder.isKindOf(array, QLatin1String(arrayClass)))
        return fail(QStringLiteral("the stored archive does not hold a list"));
    plist_t members = dictItem(array, arrayObjectsKey);
    if (!members || plist_get_node_type(members) != PLIST_ARRAY)
        return fail(QStringLiteral("the stored list has no elements"));
    for (plist_t member : arrayItems(members)) {
        const std::optional<std::uint64_t> uid = uidValue(member);
        if (!uid)
            return fail(QStringLiteral("an element of the stored list is no object"));
        coder.records_.push_back(*uid);
    }
    return coder;
}

plist_t KeyedUnarchiver::object(std::uint64_t uid) const
{
    if (uid >= objectCount_)
        return nullptr;
    return objects_[std::size_t(uid)];
}

std::optional<QStringList> KeyedUnarchiver::classesOf(plist_t node) const
{
    const std::optional<std::uint64_t> classUid = uidValue(dictItem(node, classKey));
    if (!classUid)
        return std::nullopt;
    plist_t description = object(*classUid);
    const std::optional<QString> name = stringValue(dictItem(description, classNameKey));
    if (!name)
        return std::nullopt;
    QStringList classes{*name};
    plist_t ancestors = dictItem(description, classesKey);
    if (ancestors && plist_get_node_type(ancestors) == PLIST_ARRAY) {
        for (plist_t item : arrayItems(ancestors)) {
            if (const std::optional<QString> ancestor = stringValue(item))
                classes.append(*ancestor);
        }
    }
    return classes;
}

bool KeyedUnarchiver::isKindOf(plist_t node, const QString &className) const
{
    const std::optional<QStringList> classes = classesOf(node);
    return classes && classes->contains(className);
}

std::optional<QString> KeyedUnarchiver::urlString(std::uint64_t uid, int depth)
{
    if (depth > maxBaseChain) {
        problem_ = QStringLiteral("its URL is relative to too many others");
        return std::nullopt;
    }
    plist_t url = object(uid);
    if (!isKindOf(url, QLatin1String(urlClass))) {
        problem_ = QStringLiteral("its \"url\" is not a URL");
        return std::nullopt;
    }
    plist_t relativeNode = dictItem(url, urlRelativeKey);
    if (const std::optional<std::uint64_t> stringUid = uidValue(relativeNode))
        relativeNode = object(*stringUid);
    const std::optional<QString> relative = stringValue(relativeNode);
    if (!relative) {
        problem_ = QStringLiteral("its URL has no text");
        return std::nullopt;
    }
    // A base that is absent and a base that is the null object mean the same:
    // the text is the whole URL.
    const std::optional<std::uint64_t> baseUid = uidValue(dictItem(url, urlBaseKey));
    if (!baseUid || *baseUid == 0)
        return relative;
    const std::optional<QString> base = urlString(*baseUid, depth + 1);
    if (!base)
        return std::nullopt;
    return QUrl(*base).resolved(QUrl(*relative)).toString(QUrl::FullyEncoded);
}

bool KeyedUnarchiver::decodeClass(const QString &className)
{
    problem_.clear();
    if (current_ < 0 || current_ >= recordCount()) {
        problem_ = QStringLiteral("there is no such record");
        return false;
    }
    const std::optional<QStringList> classes = classesOf(object(records_[std::size_t(current_)]));
    if (!classes) {
        problem_ = QStringLiteral("it names no class");
        return false;
    }
    if (classes->first() != className) {
        problem_ = QStringLiteral("it is a \"%1\", not a \"%2\"").arg(classes->first(), className);
        return false;
    }
    return true;
}

std::optional<QUrl> KeyedUnarchiver::decodeURLForKey(const QString &key)
{
    problem_.clear();
    if (current_ < 0 || current_ >= recordCount()) {
        problem_ = QStringLiteral("there is no such record");
        return std::nullopt;
    }
    plist_t record = object(records_[std::size_t(current_)]);
    const std::optional<std::uint64_t> urlUid = uidValue(dictItem(record, key.toUtf8().constData()));
    if (!urlUid || *urlUid == 0) {
        problem_ = QStringLiteral("it has no \"%1\"").arg(key);
        return std::nullopt;
    }
    const std::optional<QString> text = urlString(*urlUid, 0);
    if (!text)
        return std::nullopt;
    const std::optional<QByteArray> path = filePathBytes(*text);
    if (!path) {
        problem_ = QStringLiteral("its URL %1 does not name a local folder").arg(*text);
        return std::nullopt;
    }
    return folderURL(*path);
}
