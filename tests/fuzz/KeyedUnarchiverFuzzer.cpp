// Feeds arbitrary bytes to the reader of the stored folder list, as a damaged
// or hostile settings file would, through the same calls the launch makes.
// Besides never crashing, the reader must say why it refuses an archive or a
// record, and every folder it accepts must survive being stored again: what the
// app restores, its next save writes, and the launch after that reads back.
//
// Built for libFuzzer by bench/fuzz; the test suite runs the same entry with
// the fixtures and deterministic mutations of them.

#include "compile/Watcher.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "support/NullServices.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const QByteArray &input, const QString &detail = QString())
{
    std::fprintf(stderr, "keyed archive reader: %s%s%s\ninput (hex): %s\n", what,
                 detail.isEmpty() ? "" : ": ", detail.toUtf8().constData(), input.toHex().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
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
