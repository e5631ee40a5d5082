/*
 * Exercises the archive of watched folders in both directions: stored bytes pass the framing check
 * and become a KeyedUnarchiver, whose elements are decoded into Watcher records, and records are
 * encoded back into bytes. Decoding goes element by element inside a RecordScope, so one bad
 * element can be skipped while a bad archive is refused as a whole. The first half feeds in
 * fixtures and hand-built bytes, the second half writes archives and reads them back, once through
 * a Python process. The file helpers and decodeAll are shared by both halves, and each test
 * supplies the TestServices its records are built with.
 */
#include "compile/Watcher.h"

#include "support/CompileWait.h"
#include "platform/files/NativePath.h"
#include "platform/store/BinaryPlistCheck.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "support/MissingTool.h"
#include "support/TestServices.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

// The archives under tests/data/archives were written by make-fixtures.py with
// Python's plistlib, an implementation independent of ours; check-archive.py
// reads ours back with it.

namespace {

// The directory macro has to be a string literal, because it is joined to "/archives/" at compile
// time. The reader script lies in the same directory and is found through this function too.
QString archivePath(const QString &name)
{
    return QStringLiteral(TORVANE_TEST_DATA_DIR "/archives/") + name;
}

// A file that cannot be opened comes back as empty bytes. Empty bytes are themselves refused as an
// archive, so a test that expects a refusal must first assert that the data is not empty, or it
// would pass with its fixture gone.
QByteArray readArchive(const QString &name)
{
    QFile file(archivePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Decodes every element as the launch does; a skipped element leaves nothing.
std::vector<std::unique_ptr<Watcher>> decodeAll(KeyedUnarchiver &coder, const Services &services,
                                                QStringList *problems = nullptr)
{
    std::vector<std::unique_ptr<Watcher>> records;
    for (int i = 0; i < coder.recordCount(); ++i) {
        // The scope must stay alive through both the decoding and the call to problem() below. It
        // ends with each turn of the loop, before the next record is opened.
        const KeyedUnarchiver::RecordScope scope = coder.beginRecord(i);
        records.push_back(Watcher::initWithCoder(coder, services));
        // One entry is added per element, empty for a usable one, so problems[i] belongs to
        // records[i] even after skips.
        if (problems)
            problems->append(records.back() ? QString() : coder.problem());
    }
    return records;
}

// The same folder may appear several times in the list; each entry gets a record of its own, in
// list order.
std::vector<std::unique_ptr<Watcher>> makeRecords(const QStringList &folders, const Services &services)
{
    std::vector<std::unique_ptr<Watcher>> records;
    for (const QString &folder : folders)
        records.push_back(compiledRecord(QUrl::fromLocalFile(folder), services));
    return records;
}

// The pointers are borrowed: the vector of records must outlive the list, and the order is kept
// because the archive's order is under test.
std::vector<const Watcher *> pointers(const std::vector<std::unique_ptr<Watcher>> &records)
{
    std::vector<const Watcher *> list;
    for (const std::unique_ptr<Watcher> &record : records)
        list.push_back(record.get());
    return list;
}

// This name and the next look alike on screen but differ in bytes: here "é" is one code point, C3
// A9 in UTF-8, while below it is "e" followed by U+0301, 65 CC 81. A comparison that normalized
// would take them for equal.
const QString cafeNfc = QStringLiteral("/Users/river/Projects/Caf\u00e9 Men\u00fc");
const QString cafeNfd = QStringLiteral("/Users/river/Projects/Cafe\u0301 Menu\u0308");
const QString percentHash = QStringLiteral("/Users/river/100% pure #1");
// The blanks at both ends of the middle component belong to the name, so any trimming on the way
// would change the folder.
const QString blanksAndKanji = QStringLiteral("/Users/river/ spaced out /\u65e5\u672c\u8a9e");

} // namespace

// --- Archives written elsewhere, read by us --------------------------------

struct ForeignArchive {
    const char *file;
    // One entry per element of the stored list; nothing where it is skipped.
    std::vector<std::optional<QString>> folders;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ForeignArchive &archive, std::ostream *out)
{
    *out << archive.file;
}

class ForeignArchiveTest : public ::testing::TestWithParam<ForeignArchive> {};

TEST_P(ForeignArchiveTest, RestoresEveryUsableRecordInStoredOrder)
{
    // Declared before the records, so it is destroyed after them; they are built with its
    // services.
    TestServices test;
    const QByteArray data = readArchive(QString::fromLatin1(GetParam().file));
    ASSERT_FALSE(data.isEmpty()) << "fixture missing";

    QString error;
    std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(data, &error);
    ASSERT_TRUE(coder) << error.toStdString();
    // The loop below indexes the expected folders by record number, so a differing count has to
    // end the test here.
    ASSERT_EQ(coder->recordCount(), int(GetParam().folders.size()));

    QStringList problems;
    const std::vector<std::unique_ptr<Watcher>> records = decodeAll(*coder, test.services(), &problems);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::optional<QString> &expected = GetParam().folders[i];
        if (!expected) {
            EXPECT_EQ(records[i], nullptr) << "element " << i << " should be skipped";
            EXPECT_FALSE(problems[qsizetype(i)].isEmpty()) << "element " << i << " skipped without a reason";
            continue;
        }
        // A fatal assertion, because the next lines dereference the record. The stored problem
        // says why it was skipped.
        ASSERT_NE(records[i], nullptr) << "element " << i << ": " << problems[qsizetype(i)].toStdString();
        // Byte for byte: a decomposed name is another folder on disk than the
        // precomposed one and must not be normalized on the way.
        EXPECT_EQ(records[i]->path().toStdString(), expected->toStdString()) << "element " << i;
        EXPECT_TRUE(records[i]->url().isLocalFile()) << "element " << i;
    }
}

// The empty list must be read as an archive of zero records, not refused. In the last fixture only
// elements 0 and 6 are usable, which shows that five skips in a row neither stop the decoding nor
// shift what follows.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ForeignArchiveTest,
    ::testing::Values(
        // An immutable array, "localhost", no final "/", NS.base absent, a URL
        // object shared by two records and a string shared by two URL objects.
        ForeignArchive{"platform-shaped.archive",
                       {cafeNfc, cafeNfc, percentHash, percentHash, cafeNfd, blanksAndKanji}},
        ForeignArchive{"relative-url.archive", {QStringLiteral("/Users/river/Sites/blog drafts")}},
        ForeignArchive{"empty-list.archive", {}},
        // No "url", a null "url", a string for a URL, a web URL, a string for a record.
        ForeignArchive{"records-without-url.archive",
                       {QStringLiteral("/srv/first"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, QStringLiteral("/srv/first")}}));

// The counterpart of a skipped element: here the fault makes the whole archive unusable, so no
// coder is returned and the reason comes through the error string.
class UnreadableArchiveTest : public ::testing::TestWithParam<const char *> {};

TEST_P(UnreadableArchiveTest, IsRefusedAsAWhole)
{
    const QByteArray data = readArchive(QString::fromLatin1(GetParam()));
    ASSERT_FALSE(data.isEmpty()) << "fixture missing";
    QString error;
    EXPECT_FALSE(KeyedUnarchiver::fromData(data, &error));
    EXPECT_FALSE(error.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, UnreadableArchiveTest,
    ::testing::Values("not-readable-xml.archive", "not-readable-archiver.archive",
                      "not-readable-version.archive", "not-readable-version-string.archive",
                      "not-readable-root-out-of-range.archive", "not-readable-root-not-a-list.archive",
                      "not-readable-top-level-array.archive", "not-readable-no-top.archive",
                      "not-readable-url-out-of-range.archive", "not-readable-class-out-of-range.archive",
                      "not-readable-base-cycle.archive", "not-readable-root-holds-itself.archive",
                      "not-readable-binary-cycle.archive"));

// Bytes the property-list library must never be given: each would make it
// recurse out of stack, expand without end or read past the data. The reason
// names the fault, so the right check is known to have caught it.
struct FramingFault {
    const char *name;
    // A function rather than the bytes themselves, so that a fixture is read, or the large nest
    // built, when its own test runs and not while the parameters are registered.
    QByteArray (*data)();
    // Matched as a part of the error text, so a reworded message in the check must be followed
    // here.
    const char *reason;
};

void PrintTo(const FramingFault &fault, std::ostream *out)
{
    *out << fault.name;
}

// Arrays nested levels deep, each holding the next, references three bytes wide.
QByteArray nestedArrays(int levels)
{
    QByteArray data("bplist00");
    QByteArray table;
    // Appends the lowest size bytes of value, highest first: 258 in three bytes becomes 00 01 02.
    const auto bigEndian = [](QByteArray &to, std::uint64_t value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
            to.append(char((value >> shift) & 0xff));
    };
    for (int level = 0; level <= levels; ++level) {
        // The offset is noted before the object is written. Each outer array takes four bytes
        // after the eight of the header, so the array at level 2 starts at 16.
        bigEndian(table, std::uint64_t(data.size()), 4);
        if (level == levels) {
            data.append(char(0xa0));
        } else {
            data.append(char(0xa1));
            // Object numbers equal levels, so each array refers to the next number. Two bytes
            // would end at 65535, too few for the 100000 levels used below.
            bigEndian(data, std::uint64_t(level + 1), 3);
        }
    }
    // For 64 levels this is 8 + 64 * 4 + 1 = 265: the header, 64 arrays with one reference and the
    // empty one.
    const qsizetype tableOffset = data.size();
    data.append(table);
    // Starts the trailer, which must be exactly 32 bytes at the very end: six zero bytes, the
    // widths of offsets and references, then three eight-byte numbers for the object count, the
    // top object and the table's position. The widths must match those used in the loop above.
    data.append(QByteArray(6, '\0'));
    data.append(char(4));
    data.append(char(3));
    bigEndian(data, std::uint64_t(levels + 1), 8);
    bigEndian(data, 0, 8);
    bigEndian(data, std::uint64_t(tableOffset), 8);
    return data;
}

class FramingFaultTest : public ::testing::TestWithParam<FramingFault> {};

// Checking the reason and not just the refusal matters, since these bytes could also be turned
// down later for not having the shape of an archive.
TEST_P(FramingFaultTest, IsRefusedBeforeTheLibraryParsesIt)
{
    const QByteArray data = GetParam().data();
    ASSERT_FALSE(data.isEmpty()) << "fixture missing";
    QString error;
    EXPECT_FALSE(KeyedUnarchiver::fromData(data, &error));
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().reason))) << error.toStdString();
}

// A lambda without captures converts to the plain function pointer that FramingFault holds. The
// argument must be a literal, as QStringLiteral accepts nothing else.
#define FIXTURE(file) [] { return readArchive(QStringLiteral(file)); }

// The names become part of the test names through the lambda at the end, so they must be unique
// and free of blanks and punctuation. The nest of 64 is the smallest that is refused; the one of
// 63 passes in the next test, and together they pin the limit.
INSTANTIATE_TEST_SUITE_P(
    Faults, FramingFaultTest,
    ::testing::Values(
        FramingFault{"DeepNesting", FIXTURE("not-readable-deep-nesting.archive"),
                     "nests deeper than 64 levels"},
        // What a settings file once held: Torvane crashed at every start.
        FramingFault{"HundredThousandLevels", [] { return nestedArrays(100000); },
                     "nests deeper than 64 levels"},
        FramingFault{"JustPastTheLimit", [] { return nestedArrays(64); }, "nests deeper than 64 levels"},
        FramingFault{"ArrayHoldsItself", FIXTURE("not-readable-binary-cycle.archive"), "in a cycle"},
        FramingFault{"ThreeObjectCycle", FIXTURE("not-readable-reference-cycle.archive"), "in a cycle"},
        FramingFault{"SharedFanOut", FIXTURE("not-readable-shared-fan-out.archive"),
                     "more than 1048576 values"},
        FramingFault{"ReferencePastCount", FIXTURE("not-readable-reference-past-count.archive"),
                     "refers to an object it does not hold"},
        FramingFault{"LengthPastTable", FIXTURE("not-readable-length-past-table.archive"),
                     "an object of the stored property list lies outside it"},
        FramingFault{"ObjectPastTable", FIXTURE("not-readable-object-past-table.archive"),
                     "an object of the stored property list lies outside it"},
        FramingFault{"OffsetTablePastEnd", FIXTURE("not-readable-offset-table-past-end.archive"),
                     "offset table lies outside it"},
        FramingFault{"TopPastCount", FIXTURE("not-readable-top-past-count.archive"),
                     "top object is not one of its objects"}),
    [](const auto &info) { return std::string(info.param.name); });

#undef FIXTURE

// The limits sit far above any folder list: one nested to the limit and a
// list of thousands of folders both pass.
TEST(BinaryPlistCheckTest, PassesWhatAFolderListCouldBe)
{
    // Asks the check directly: bare nested arrays have sound framing but are no archive, so
    // fromData would refuse them for another reason.
    EXPECT_EQ(BinaryPlistCheck::findProblem(nestedArrays(63)), std::nullopt);

    // Stored as the records store themselves, without building one per folder.
    struct Folder : KeyedEncodable {
        QUrl url;
        // The class name has to be the one records are stored under, so that the archive has the
        // form of a real list.
        QString archivedClassName() const override { return QStringLiteral("Watcher"); }
        void encodeWithCoder(KeyedArchiver &coder) const override
        {
            coder.encodeURL(url, QStringLiteral("url"));
        }
    };
    // Sized once at the start. The list below keeps pointers to the elements, and growing the
    // vector would leave them dangling.
    std::vector<Folder> folders(5000);
    std::vector<const KeyedEncodable *> list;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        folders[i].url = QUrl::fromLocalFile(QStringLiteral("/srv/projects/folder %1").arg(i));
        list.push_back(&folders[i]);
    }
    QString error;
    std::optional<KeyedUnarchiver> coder =
        KeyedUnarchiver::fromData(KeyedArchiver::archivedDataWithRootObject(list), &error);
    ASSERT_TRUE(coder) << error.toStdString();
    EXPECT_EQ(coder->recordCount(), 5000);
}

TEST(KeyedUnarchiverTest, RefusesBytesThatAreNoArchive)
{
    // The third entry states its length because the constructor would otherwise stop at the first
    // zero byte and repeat the second entry.
    const QList<QByteArray> garbage{QByteArray(), QByteArray("bplist00"), QByteArray("bplist00\0\0\0", 11),
                                    QByteArray(1000, '\xff'), QByteArray("not a property list at all")};
    for (const QByteArray &data : garbage) {
        QString error;
        EXPECT_FALSE(KeyedUnarchiver::fromData(data, &error)) << data.toHex().toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(KeyedUnarchiverTest, RefusesEveryTruncationOfAnArchive)
{
    const QByteArray data = readArchive(QStringLiteral("platform-shaped.archive"));
    ASSERT_FALSE(data.isEmpty());
    // Runs from no bytes at all to all but the last one. The error argument is left out here, so a
    // refusal must also work without a place to put its reason.
    for (qsizetype length = 0; length < data.size(); ++length)
        EXPECT_FALSE(KeyedUnarchiver::fromData(data.left(length))) << "first " << length << " bytes";
}

// Damage anywhere must end in a refusal or in records that may or may not be
// usable, never in a crash or a read out of bounds (run this under the
// sanitizers to see the latter). Only the URLs are decoded: a damaged one may
// well name "/", and a record built on it would walk the whole disk.
TEST(KeyedUnarchiverTest, SurvivesEveryDamagedByte)
{
    const QByteArray data = readArchive(QStringLiteral("platform-shaped.archive"));
    ASSERT_FALSE(data.isEmpty());
    // Four values at each position, so the archive is parsed four times per byte. There is no
    // expectation inside the loop: the test passes by reaching its end.
    for (qsizetype at = 0; at < data.size(); ++at) {
        for (const char value : {'\x00', '\x01', '\x7f', '\xff'}) {
            // Writing to the copy detaches it from data, so each round has a single damaged byte.
            QByteArray damaged = data;
            damaged[at] = value;
            std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(damaged);
            // The test of coder comes first because a refused archive leaves the optional empty,
            // and then there is nothing to count.
            for (int i = 0; coder && i < coder->recordCount(); ++i) {
                const KeyedUnarchiver::RecordScope scope = coder->beginRecord(i);
                coder->decodeURLForKey(QStringLiteral("url"));
            }
        }
    }
}

// Walks through the states around a scope: before it, inside it with a known and an unknown key,
// after it, and in a scope opened past the end. Only the known key inside the valid scope gives a
// URL.
TEST(KeyedUnarchiverTest, DecodesNothingOutsideARecordScope)
{
    std::optional<KeyedUnarchiver> coder =
        KeyedUnarchiver::fromData(readArchive(QStringLiteral("relative-url.archive")));
    ASSERT_TRUE(coder);
    EXPECT_FALSE(coder->decodeURLForKey(QStringLiteral("url")));
    {
        const KeyedUnarchiver::RecordScope scope = coder->beginRecord(0);
        EXPECT_TRUE(coder->decodeURLForKey(QStringLiteral("url")));
        EXPECT_FALSE(coder->decodeURLForKey(QStringLiteral("other")));
    }
    EXPECT_FALSE(coder->decodeURLForKey(QStringLiteral("url")));
    // The archive holds one record, so index 1 is just past the end. Opening it must be harmless
    // and leave no record to decode from.
    const KeyedUnarchiver::RecordScope past = coder->beginRecord(1);
    EXPECT_FALSE(coder->decodeURLForKey(QStringLiteral("url")));
}

// --- Our archives ----------------------------------------------------------

TEST(KeyedArchiverTest, EscapesEveryByteButThoseAPathCarriesAsTheyAre)
{
    // The result ends in exactly one slash whether or not the path had one, and the root does not
    // gain a second. "%" must itself be escaped, or "/100% #1" could not be read back: it becomes
    // 100%25%20%231. Characters outside ASCII are escaped per UTF-8 byte, so the two spellings of
    // "é" stay apart.
    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {QStringLiteral("/srv/plain"), QStringLiteral("file:///srv/plain/")},
        {QStringLiteral("/srv/plain/"), QStringLiteral("file:///srv/plain/")},
        {QStringLiteral("/"), QStringLiteral("file:///")},
        {QStringLiteral("/a b"), QStringLiteral("file:///a%20b/")},
        {QStringLiteral("/100% #1"), QStringLiteral("file:///100%25%20%231/")},
        {QStringLiteral("/-._~!$&'()*+,=:@"), QStringLiteral("file:///-._~!$&'()*+,=:@/")},
        {QStringLiteral("/?;[]{}<>\"\\^`|"),
         QStringLiteral("file:///%3F%3B%5B%5D%7B%7D%3C%3E%22%5C%5E%60%7C/")},
        {QStringLiteral("/Caf\u00e9"), QStringLiteral("file:///Caf%C3%A9/")},
        {QStringLiteral("/Cafe\u0301"), QStringLiteral("file:///Cafe%CC%81/")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KeyedArchiver::folderURLString(QUrl::fromLocalFile(c.path)).toStdString(),
                  c.expected.toStdString())
            << c.path.toStdString();
}

struct FolderList {
    const char *name;
    QStringList names;
};

void PrintTo(const FolderList &list, std::ostream *out)
{
    *out << list.name;
}

// Real folders in a temporary folder, so the records are what a user adds.
class OurArchiveTest : public ::testing::TestWithParam<FolderList> {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on the
    // folders being there.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        for (const QString &name : GetParam().names) {
            const QString folder = root_.path() + QLatin1Char('/') + name;
            // mkpath also succeeds for a folder that exists and creates missing parents.
            // "Duplicates" therefore makes "site" once but lists it three times, and "a b/c d"
            // becomes two nested folders.
            ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
            folders_.append(folder);
        }
    }

    // Members are destroyed from the last to the first, so the services go before the temporary
    // folder is removed.
    QTemporaryDir root_;
    QStringList folders_;
    TestServices test_;
};

TEST_P(OurArchiveTest, ComesBackAsTheSameListInTheSameOrder)
{
    const std::vector<std::unique_ptr<Watcher>> records = makeRecords(folders_, test_.services());
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(pointers(records));

    QString error;
    std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(data, &error);
    ASSERT_TRUE(coder) << error.toStdString();
    const std::vector<std::unique_ptr<Watcher>> restored = decodeAll(*coder, test_.services());
    // The sizes must agree before the loop indexes both lists; for the empty list this is the
    // whole test.
    ASSERT_EQ(restored.size(), records.size());
    for (std::size_t i = 0; i < restored.size(); ++i) {
        ASSERT_NE(restored[i], nullptr) << "record " << i;
        // Compared with the folders created in SetUp and not with the first records, so a change
        // made while building a record would show as well.
        EXPECT_EQ(restored[i]->path().toStdString(), folders_[qsizetype(i)].toStdString());
    }
}

TEST_P(OurArchiveTest, IsReadByAnIndependentReaderObjectByObject)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        TORVANE_MISSING_TOOL() << "python3 must be installed";
    const std::vector<std::unique_ptr<Watcher>> records = makeRecords(folders_, test_.services());
    const QString archive = root_.filePath(QStringLiteral("watchers.archive"));
    {
        // The block closes the file, and so flushes it, before the other process opens it.
        QFile file(archive);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(KeyedArchiver::archivedDataWithRootObject(pointers(records)));
    }

    QProcess checker;
    // Error output joins the report, so a Python traceback is shown on failure, and anything
    // printed besides "ok" fails the comparison below.
    checker.setProcessChannelMode(QProcess::MergedChannels);
    // The expected folders follow the archive as arguments in list order, and for the empty list
    // there are none.
    checker.start(python, QStringList{archivePath(QStringLiteral("check-archive.py")), archive} + folders_);
    // Waits up to a minute; a process that could not be started fails here too.
    ASSERT_TRUE(checker.waitForFinished(60000));
    const QString report = QString::fromUtf8(checker.readAll());
    // The exit code means something only after a normal exit, so that is checked as well.
    EXPECT_EQ(checker.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(checker.exitCode(), 0) << report.toStdString();
    EXPECT_EQ(report.trimmed(), QStringLiteral("ok")) << report.toStdString();
}

// The names aim at mistakes in escaping: "%41" would come back as "A" if it were decoded once too
// often, and "#1" or "?d" would be cut off if taken for a fragment or a query.
INSTANTIATE_TEST_SUITE_P(
    Lists, OurArchiveTest,
    ::testing::Values(FolderList{"Empty", {}}, FolderList{"One", {QStringLiteral("site")}},
                      FolderList{"Duplicates",
                                 {QStringLiteral("site"), QStringLiteral("lib"), QStringLiteral("site"),
                                  QStringLiteral("site")}},
                      FolderList{"Blanks", {QStringLiteral(" two  blanks "), QStringLiteral("a b/c d")}},
                      FolderList{"NonAscii",
                                 {QStringLiteral("Caf\u00e9"), QStringLiteral("Cafe\u0301"),
                                  QStringLiteral("\u65e5\u672c\u8a9e"), QStringLiteral("\U0001F600")}},
                      FolderList{"PercentAndHash",
                                 {QStringLiteral("100%"), QStringLiteral("%41"), QStringLiteral("#1"),
                                  QStringLiteral("a#b%c?d")}},
                      FolderList{"PathCharacters", {QStringLiteral("-._~!$&'()*+,=:@;[]")}}),
    [](const ::testing::TestParamInfo<FolderList> &info) { return std::string(info.param.name); });

// Names that are not UTF-8 go into the file URL as percent escapes of their
// bytes and come back as the same bytes, through the record's path too.
TEST(KeyedArchiverTest, KeepsANameThatIsNotUtf8ByteForByte)
{
    // Each case gives the raw bytes of a folder and the URL it must be stored as. The bytes ED B2
    // 80 would be the lone surrogate U+DC80, which is not valid UTF-8, so they have to survive as
    // three separate escapes.
    const struct {
        QByteArray folder;
        QString stored;
    } cases[] = {
        {"/srv/latin1-caf\xe9", QStringLiteral("file:///srv/latin1-caf%E9/")},
        {"/srv/\xff\xfe", QStringLiteral("file:///srv/%FF%FE/")},
        // The bytes of an escape's own code unit, and a literal "%41" beside a byte.
        {"/srv/\xed\xb2\x80", QStringLiteral("file:///srv/%ED%B2%80/")},
        {"/srv/%41\xff/caf\xc3\xa9", QStringLiteral("file:///srv/%2541%FF/caf%C3%A9/")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toHex().toStdString());
        TestServices test;
        QUrl url;
        url.setScheme(QStringLiteral("file"));
        // Slashes are left out of the encoding so they still separate components. StrictMode takes
        // "%E9" as an escape that is already there; the default mode would read the percent sign
        // as a literal character and escape it again.
        url.setPath(QString::fromLatin1(c.folder.toPercentEncoding("/")), QUrl::StrictMode);
        const std::unique_ptr<Watcher> record = compiledRecord(url, test.services());
        EXPECT_EQ(NativePath::toBytes(record->path()), c.folder);

        const QByteArray data = KeyedArchiver::archivedDataWithRootObject({record.get()});
        std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(data);
        ASSERT_TRUE(coder);
        const std::vector<std::unique_ptr<Watcher>> restored = decodeAll(*coder, test.services());
        ASSERT_EQ(restored.size(), 1u);
        ASSERT_NE(restored[0], nullptr);
        // Checks three forms: the URL as it would be stored again, the bytes of the path, and the
        // path string itself, since equal bytes alone would not show that both records hold the
        // same string.
        EXPECT_EQ(KeyedArchiver::folderURLString(restored[0]->url()), c.stored);
        EXPECT_EQ(NativePath::toBytes(restored[0]->path()), c.folder);
        EXPECT_EQ(restored[0]->path(), record->path());
    }
}

// Restoring is building: the record compiles its folder before it is handed on.
TEST(KeyedArchiveTest, ARestoredRecordCompilesItsFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile source(folder.filePath(QStringLiteral("app.coffee")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("x = 1\n");
    // Closing writes the line out, so the file is complete before a record looks at the folder.
    source.close();

    // Lives outside the block so that the writing record and its services are gone before the
    // restore; what is counted below then comes from the restored record alone.
    QByteArray data;
    {
        TestServices writing;
        const std::unique_ptr<Watcher> record =
            compiledRecord(QUrl::fromLocalFile(folder.path()), writing.services());
        data = KeyedArchiver::archivedDataWithRootObject({record.get()});
    }

    TestServices test; // no "node": the compile job reports so at once
    std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(data);
    ASSERT_TRUE(coder);
    const std::vector<std::unique_ptr<Watcher>> restored = decodeAll(*coder, test.services());
    ASSERT_EQ(restored.size(), 1u);
    ASSERT_NE(restored[0], nullptr);
    // The counts and notifications below are meaningful only once the record has settled, so a
    // failure here ends the test.
    ASSERT_TRUE(settle(*restored[0]));
    // Walked, and left due for the scan that follows setting Node.
    EXPECT_EQ(restored[0]->sourceCount(), 1);
    EXPECT_TRUE(restored[0]->awaitsTool());
    // Exactly one notification is expected, and the assertion is fatal because the next line reads
    // the first entry.
    ASSERT_EQ(test.notifier.notifications.size(), 1);
    EXPECT_EQ(test.notifier.notifications[0].title, QStringLiteral("Node executable not found"));
}
