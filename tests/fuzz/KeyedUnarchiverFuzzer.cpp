// Feeds arbitrary bytes to the reader of the stored folder list, as a damaged
// or hostile settings file would, through the same calls the launch makes.
// Besides never crashing, the reader must say why it refuses an archive or a
// record, and every folder it accepts must survive being stored again: what the
// app restores, its next save writes, and the launch after that reads back.
// What the framing check lets through, the property-list library must read
// within the check's bounds.
//
// Built for libFuzzer by bench/fuzz; the test suite runs the same entry with
// the fixtures and deterministic mutations of them.

#include "compile/Watcher.h"
#include "platform/store/BinaryPlistCheck.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "support/NullServices.h"

#include <QByteArray>
#include <QString>

#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &input, const QString &detail = QString())
{
    std::fprintf(stderr, "keyed archive reader: %s%s%s\ninput (hex): %s\n", what,
                 detail.isEmpty() ? "" : ": ", detail.toUtf8().constData(), input.toHex().constData());
    std::abort();
}

// The deepest level of containers and the number of values in what the
// library made of input, walked with a stack of our own.
std::pair<int, std::uint64_t> measure(plist_t top)
{
    int deepest = 0;
    std::uint64_t values = 0;
    std::vector<std::pair<plist_t, int>> pending{{top, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        ++values;
        const plist_type type = plist_get_node_type(node);
        if (type != PLIST_ARRAY && type != PLIST_DICT)
            continue;
        deepest = std::max(deepest, level);
        if (type == PLIST_ARRAY) {
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            for (plist_t item = nullptr;; item = nullptr) {
                plist_array_next_item(node, iter, &item);
                if (!item)
                    break;
                pending.push_back({item, level + 1});
            }
            std::free(iter);
        } else {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (plist_t item = nullptr;; item = nullptr) {
                plist_dict_next_item(node, iter, nullptr, &item);
                if (!item)
                    break;
                ++values; // the key
                pending.push_back({item, level + 1});
            }
            std::free(iter);
        }
    }
    return {deepest, values};
}

void checkFramingBounds(const QByteArray &input)
{
    if (BinaryPlistCheck::findProblem(input))
        return;
    plist_t parsed = nullptr;
    plist_from_bin(input.constData(), std::uint32_t(input.size()), &parsed);
    if (!parsed)
        return;
    const auto [deepest, values] = measure(parsed);
    plist_free(parsed);
    if (deepest > BinaryPlistCheck::maxNesting)
        fail("the framing check let through a value nested too deeply", input, QString::number(deepest));
    if (values > BinaryPlistCheck::maxValues)
        fail("the framing check let through too many values", input, QString::number(values));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    checkFramingBounds(input);
    QString error;
    std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(input, &error);
    if (!coder) {
        if (error.isEmpty())
            fail("refused an archive without saying why", input);
        return 0;
    }

    // Restoring a record compiles its folder; here there is never anything to
    // compile, so only the reading is exercised.
    nullparts::Set parts;
    const Services services = parts.services();
    std::vector<std::unique_ptr<Watcher>> restored;
    for (int index = 0; index < coder->recordCount(); ++index) {
        const KeyedUnarchiver::RecordScope scope = coder->beginRecord(index);
        // Keys a record does not write must be as harmless to ask for as "url".
        coder->decodeURLForKey(QStringLiteral("NS.base"));
        coder->decodeURLForKey(QString());
        std::unique_ptr<Watcher> record = Watcher::initWithCoder(*coder, services);
        if (!record) {
            if (coder->problem().isEmpty())
                fail("lost a record without saying why", input);
            continue;
        }
        restored.push_back(std::move(record));
    }

    std::vector<const Watcher *> list;
    for (const std::unique_ptr<Watcher> &record : restored)
        list.push_back(record.get());
    const QByteArray stored = KeyedArchiver::archivedDataWithRootObject(list);
    std::optional<KeyedUnarchiver> reread = KeyedUnarchiver::fromData(stored, &error);
    if (!reread)
        fail("cannot read what it stored", input, error);
    if (reread->recordCount() != int(list.size()))
        fail("stored a different number of folders", input);
    for (int index = 0; index < reread->recordCount(); ++index) {
        const KeyedUnarchiver::RecordScope scope = reread->beginRecord(index);
        std::unique_ptr<Watcher> again = Watcher::initWithCoder(*reread, services);
        if (!again)
            fail("lost a stored folder", input,
                 list[std::size_t(index)]->path() + QStringLiteral(": ") + reread->problem());
        if (again->path() != list[std::size_t(index)]->path())
            fail("a stored folder came back as another", input,
                 list[std::size_t(index)]->path() + QStringLiteral(" -> ") + again->path());
    }
    return 0;
}
