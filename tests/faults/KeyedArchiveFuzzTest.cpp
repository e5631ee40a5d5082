// The fuzz entry of the stored-folder-list reader, run inside the suite: the
// archive fixtures, then a few thousand deterministic mutations of them (the
// damage a disk, a sync tool or a person with an editor could do). bench/fuzz
// runs the same entry under libFuzzer for longer.

#include "fuzz/KeyedUnarchiverFuzzer.cpp"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <random>

namespace {

QList<QByteArray> corpus()
{
    QList<QByteArray> archives;
    const QDir folder(QStringLiteral(TORVANE_TEST_DATA_DIR "/archives"));
    for (const QString &name : folder.entryList({QStringLiteral("*.archive")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            archives.append(file.readAll());
    }
    return archives;
}

int run(const QByteArray &input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.constData()),
                                  std::size_t(input.size()));
}

// Values that sit on the edges of the binary format's sizes, counts and
// object references.
const unsigned char edgeBytes[] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xfe, 0xff};

QByteArray mutate(const QList<QByteArray> &archives, const QByteArray &original, std::mt19937 &random)
{
    QByteArray bytes = original;
    // Mostly one change, so that many inputs still parse and reach the records.
    const int steps = random() % 4 == 0 ? 2 + int(random() % 3) : 1;
    for (int step = 0; step < steps; ++step) {
        if (bytes.isEmpty())
            bytes.append(char(random()));
        const qsizetype at = qsizetype(random() % std::uint32_t(bytes.size()));
        switch (random() % 10) {
        case 0: // one bit
            bytes[at] = char(bytes[at] ^ (1 << (random() % 8)));
            break;
        case 1: // an edge value
            bytes[at] = char(edgeBytes[random() % sizeof edgeBytes]);
            break;
        case 2: // the trailer: offset size, reference size, counts, top, table offset
            if (bytes.size() >= 32)
                bytes[bytes.size() - 1 - qsizetype(random() % 32)] =
                    char(edgeBytes[random() % sizeof edgeBytes]);
            break;
        case 3: // cut short
            bytes.truncate(at);
            break;
        case 4: // a run removed
            bytes.remove(at, qsizetype(1 + random() % 16));
            break;
        case 5: // a run of random bytes put in
            for (int n = int(1 + random() % 8); n > 0; --n)
                bytes.insert(at, char(random()));
            break;
        case 6: // a piece of the file repeated elsewhere
            bytes.insert(qsizetype(random() % std::uint32_t(bytes.size() + 1)),
                         bytes.mid(at, qsizetype(1 + random() % 32)));
            break;
        case 7:
        case 8: { // inside the text of a string (a URL, a class name, a key)
            // A run of six printable bytes or more is text; its first byte may
            // be the marker in front of it, so it is left alone.
            const char pieces[] = "%/:.~-_ azAZ09%%2F%00%ff..//file:localhost";
            auto printable = [&](qsizetype i) { return bytes[i] >= 0x20 && bytes[i] < 0x7f; };
            for (qsizetype start = at; start < bytes.size(); ++start) {
                qsizetype end = start;
                while (end < bytes.size() && printable(end))
                    ++end;
                if (end - start >= 6) {
                    bytes[start + 1 + qsizetype(random() % std::uint32_t(end - start - 1))] =
                        pieces[random() % (sizeof pieces - 1)];
                    break;
                }
                start = end;
            }
            break;
        }
        default: { // spliced with another archive
            const QByteArray &other = archives[qsizetype(random() % std::uint32_t(archives.size()))];
            bytes = bytes.left(at) + other.mid(qsizetype(random() % std::uint32_t(other.size() + 1)));
            break;
        }
        }
    }
    return bytes;
}

TEST(KeyedArchiveFuzzTest, FixturesAreReadOrRefusedWithAReason)
{
    const QList<QByteArray> archives = corpus();
    ASSERT_GE(archives.size(), 5) << "the archive fixtures are missing";
    for (const QByteArray &archive : archives)
        EXPECT_EQ(run(archive), 0);
    EXPECT_EQ(run(QByteArray()), 0);
}

// Text in a property list carries its length, so a NUL may sit inside a key, a
// class name or a URL, in ASCII or in UTF-16 text; C string handling of such
// text must never decide. Each ASCII text of an even length is also turned,
// in place and at the same size, into UTF-16 text holding a NUL.
TEST(KeyedArchiveFuzzTest, NulInsideAnyTextOfAReadableArchive)
{
    for (const QByteArray &archive : corpus()) {
        if (!KeyedUnarchiver::fromData(archive))
            continue;
        for (qsizetype marker = 8; marker < archive.size(); ++marker) {
            const int length = archive[marker] & 0x0f;
            if ((archive[marker] & 0xf0) != 0x50 || length < 2 || length == 0x0f ||
                marker + length >= archive.size())
                continue;
            const QByteArray text = archive.mid(marker + 1, length);
            SCOPED_TRACE(text.toStdString());
            QByteArray ascii = archive;
            ascii[marker + 1 + length / 2] = '\0';
            ASSERT_EQ(run(ascii), 0);
            if (length % 2 == 0) {
                for (const qsizetype unit : {qsizetype(0), qsizetype(length / 2 - 1)}) {
                    QByteArray utf16 = archive;
                    utf16[marker] = char(0x60 | (length / 2));
                    utf16[marker + 1 + 2 * unit] = '\0';
                    utf16[marker + 2 + 2 * unit] = '\0';
                    ASSERT_EQ(run(utf16), 0) << "UTF-16, NUL at unit " << unit;
                }
            }
        }
    }
}

TEST(KeyedArchiveFuzzTest, ThousandsOfDamagedArchivesNeverCrashTheReader)
{
    const QList<QByteArray> archives = corpus();
    ASSERT_FALSE(archives.isEmpty());
    // Half the rounds start from an archive the reader accepts, so that the
    // damage reaches the records and not only the file's framing.
    QList<QByteArray> readable;
    for (const QByteArray &archive : archives) {
        if (KeyedUnarchiver::fromData(archive))
            readable.append(archive);
    }
    ASSERT_FALSE(readable.isEmpty());
    std::mt19937 random(6);
    for (int round = 0; round < 6000; ++round) {
        const QList<QByteArray> &from = round % 2 == 0 ? readable : archives;
        const QByteArray &original = from[qsizetype(round / 2 % from.size())];
        ASSERT_EQ(run(mutate(archives, original, random)), 0) << "round " << round;
    }
}

} // namespace
