/*
 * Exercises a settings store backed by a file that Qt parses and caches. Values are set through
 * one object and read back twice, once from memory and once from the file. Since Qt shares its
 * in-memory copy between objects on the same name, the disk side is read by copying the file to a
 * fresh name and opening a new store there. Later tests remove, replace or block the file between
 * saves and check which side's value survives for each key.
 */
#include "platform/store/SettingsUserDefaults.h"
#include "support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QRect>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

// Members are public because the change functions of FileChange are lambdas outside the class that
// reach for fileName_, defaults_ and replaceFile. GoogleTest builds a new fixture for each test,
// so every test starts with an empty temporary folder and a store holding nothing.
class SettingsUserDefaultsTest : public ::testing::Test {
public:
    QTemporaryDir dir_;
    // The order of these three members matters: fileName_ is computed from dir_, and defaults_ is
    // opened on fileName_. Destruction runs in reverse, so the store goes before the folder that
    // holds its file.
    QString fileName_ = dir_.filePath(QStringLiteral("Torvane.conf"));
    SettingsUserDefaults defaults_{fileName_};

    // A store that must parse the file from disk: Qt would hand an object on
    // the same name the copy it already holds in memory.
    std::unique_ptr<SettingsUserDefaults> reloadedFromDisk()
    {
        // Pending changes must reach the file before it is copied, or the copy would show the
        // state of the last save. This also means that calling the helper changes the file, which
        // is why onDisk exists for tests about what was already written.
        EXPECT_TRUE(defaults_.synchronize());
        // The counter gives each copy a name not used before in this test (copy-0.conf,
        // copy-1.conf and so on), so Qt has no cached contents for it.
        const QString copy = dir_.filePath(QStringLiteral("copy-%1.conf").arg(copies_++));
        // No file at all is what a store holding nothing may leave.
        if (QFile::exists(fileName_))
            EXPECT_TRUE(QFile::copy(fileName_, copy));
        return std::make_unique<SettingsUserDefaults>(copy);
    }

    // The file as it is on disk now, parsed by a store of its own.
    std::unique_ptr<SettingsUserDefaults> onDisk()
    {
        // No synchronize here: a change still waiting in memory stays out of the copy, so a caller
        // can tell whether a write has happened.
        const QString copy = dir_.filePath(QStringLiteral("copy-%1.conf").arg(copies_++));
        // QFile::copy refuses to overwrite an existing file, so the target name is cleared first.
        QFile::remove(copy);
        if (QFile::exists(fileName_))
            EXPECT_TRUE(QFile::copy(fileName_, copy));
        return std::make_unique<SettingsUserDefaults>(copy);
    }

    // Lists keys through plain QSettings, so that ones no test asked for show up too. The file
    // must exist: unlike onDisk, a failed copy is reported as a test failure.
    QStringList keysOnDisk()
    {
        const QString copy = dir_.filePath(QStringLiteral("copy-%1.conf").arg(copies_++));
        EXPECT_TRUE(QFile::copy(fileName_, copy));
        return QSettings(copy, QSettings::NativeFormat).allKeys();
    }

    // Replaces the file as an editor or a copy does: a new file renamed over it.
    bool replaceFile(const QByteArray &content)
    {
        // QSaveFile writes to a temporary file and renames it over the target in commit. A failed
        // open, a short write or a failed commit gives false, and the old file then stays in
        // place.
        QSaveFile file(fileName_);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
    }

private:
    // Shared by the three helpers that copy the file, so their copies never collide within a test.
    int copies_ = 0;
};

TEST_F(SettingsUserDefaultsTest, AbsentKeysReadAsNothingAndFalse)
{
    for (const char *key : {"watchers", "node", "coffee", "editor", "bare"}) {
        const QString name = QLatin1String(key);
        EXPECT_FALSE(defaults_.dataForKey(name)) << key;
        EXPECT_FALSE(defaults_.stringForKey(name)) << key;
        EXPECT_FALSE(defaults_.boolForKey(name)) << key;
    }
}

TEST_F(SettingsUserDefaultsTest, DefaultDomainIsTheApplicationsFileInTheUsersConfigFolder)
{
    // $XDG_CONFIG_HOME in the application; Qt's test mode moves it aside here.
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Both sides become std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(SettingsUserDefaults().storageLocation().toStdString(),
              QDir(configHome).filePath(QStringLiteral("Torvane/Torvane.conf")).toStdString());
}

struct StringCase {
    const char *name;
    QString value;
};

class StringsRoundTrip : public SettingsUserDefaultsTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringsRoundTrip, InMemoryAndThroughTheFile)
{
    // Memory is checked before the reload, because reloadedFromDisk synchronizes and could
    // otherwise hide a value that is right only after a save.
    defaults_.setString(QStringLiteral("node"), GetParam().value);
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("node")), GetParam().value);
    EXPECT_EQ(reloadedFromDisk()->stringForKey(QStringLiteral("node")), GetParam().value);
}

// The values are ones that an INI-style file could split, trim, unescape or retype. Empty differs
// from absent: stringForKey must give back a present, empty string, since a missing value does not
// compare equal to QString("").
INSTANTIATE_TEST_SUITE_P(
    SettingsUserDefaults, StringsRoundTrip,
    ::testing::Values(StringCase{"Path", QStringLiteral("/usr/bin/node")}, StringCase{"Empty", QString("")},
                      // The file format would read an unquoted comma as a list.
                      StringCase{"Commas", QStringLiteral("/opt/a, b/node,")},
                      StringCase{"QuotesAndEquals", QStringLiteral("\"x\" = 'y'; #z")},
                      StringCase{"AtSign", QStringLiteral("@ByteArray(not bytes)")},
                      StringCase{"BlanksAround", QStringLiteral("  /with blanks/  ")},
                      StringCase{"LineBreaks", QStringLiteral("one\ntwo\r\n")},
                      StringCase{"NonAscii", QStringLiteral("/Users/jörg/日本/☕ Editor")},
                      StringCase{"LooksLikeBool", QStringLiteral("true")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SettingsUserDefaultsTest, BytesRoundTripEveryByteValue)
{
    // Holds the bytes 0 to 255 and then three more zeros, 259 bytes in all. Zeros at the start and
    // the end expose any step that treats the data as a C string.
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    bytes.append(QByteArray(3, '\0'));
    for (const QByteArray &value : {bytes, QByteArray(""), QByteArray("bplist00")}) {
        defaults_.setData(QStringLiteral("watchers"), value);
        EXPECT_EQ(defaults_.dataForKey(QStringLiteral("watchers")), value);
        EXPECT_EQ(reloadedFromDisk()->dataForKey(QStringLiteral("watchers")), value);
    }
}

TEST_F(SettingsUserDefaultsTest, BoolsRoundTripInMemoryAndThroughTheFile)
{
    // The false comes after a true on purpose: an absent key also reads as false, so only
    // overwriting a stored true shows that false is really recorded.
    for (const bool value : {true, false, true}) {
        defaults_.setBool(QStringLiteral("bare"), value);
        EXPECT_EQ(defaults_.boolForKey(QStringLiteral("bare")), value);
        EXPECT_EQ(reloadedFromDisk()->boolForKey(QStringLiteral("bare")), value);
    }
}

TEST_F(SettingsUserDefaultsTest, AValueOfAnotherTypeReadsAsNothing)
{
    // The types are crossed: bytes go under the key read as a string, and text under the key read
    // as bytes. Checking the reloaded store as well shows that the file keeps the two types apart.
    defaults_.setData(QStringLiteral("node"), "bytes");
    defaults_.setString(QStringLiteral("watchers"), QStringLiteral("text"));
    const std::unique_ptr<SettingsUserDefaults> reloaded = reloadedFromDisk();
    for (SettingsUserDefaults *store : {&defaults_, reloaded.get()}) {
        EXPECT_FALSE(store->stringForKey(QStringLiteral("node")));
        EXPECT_FALSE(store->dataForKey(QStringLiteral("watchers")));
    }
}

struct BoolTextCase {
    const char *text;
    bool expected;
};

class BoolFromText : public SettingsUserDefaultsTest, public ::testing::WithParamInterface<BoolTextCase> {};

TEST_P(BoolFromText, ReadsAsAPersonWritingTheFileMeantIt)
{
    QFile file(fileName_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Written by hand rather than through setBool, so the reader meets bare text. The empty case
    // produces the line "bare=", a key that is present with no value.
    file.write(QByteArray("[General]\nbare=") + GetParam().text + "\n");
    // Closing flushes the buffered text, so the store made on the next line finds it on disk.
    file.close();
    EXPECT_EQ(SettingsUserDefaults(fileName_).boolForKey(QStringLiteral("bare")), GetParam().expected);
}

// Case does not matter for the true words, and text that is neither a yes nor a no, such as
// "maybe", reads as false.
INSTANTIATE_TEST_SUITE_P(SettingsUserDefaults, BoolFromText,
                         ::testing::Values(BoolTextCase{"true", true}, BoolTextCase{"TRUE", true},
                                           BoolTextCase{"yes", true}, BoolTextCase{"1", true},
                                           BoolTextCase{"false", false}, BoolTextCase{"0", false},
                                           BoolTextCase{"", false}, BoolTextCase{"maybe", false}));

TEST_F(SettingsUserDefaultsTest, RemoveMakesTheKeyAbsent)
{
    defaults_.setString(QStringLiteral("editor"), QStringLiteral("gedit"));
    // Nothing has been saved yet, so the set and the removal meet in memory; the reload then
    // checks that the save does not bring the key back.
    defaults_.removeObjectForKey(QStringLiteral("editor"));
    EXPECT_FALSE(defaults_.stringForKey(QStringLiteral("editor")));
    EXPECT_FALSE(reloadedFromDisk()->stringForKey(QStringLiteral("editor")));
}

TEST_F(SettingsUserDefaultsTest, EveryWriteEmitsValueChangedWithItsKey)
{
    QSignalSpy changed(&defaults_, &UserDefaults::valueChanged);
    // The order counts for the last two entries: bare is set first so that the removal has
    // something to remove.
    const std::vector<std::pair<QString, std::function<void()>>> writes = {
        {"node", [&] { defaults_.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node")); }},
        // A chooser storing the path that is already there still counts.
        {"node", [&] { defaults_.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node")); }},
        {"watchers", [&] { defaults_.setData(QStringLiteral("watchers"), "x"); }},
        {"bare", [&] { defaults_.setBool(QStringLiteral("bare"), true); }},
        {"bare", [&] { defaults_.removeObjectForKey(QStringLiteral("bare")); }},
    };
    for (const auto &[key, write] : writes) {
        // Clearing before each write makes the count belong to that write alone.
        changed.clear();
        write();
        // An assertion rather than an expectation, because first() below needs a recorded signal
        // to read.
        ASSERT_EQ(changed.count(), 1) << key.toStdString();
        EXPECT_EQ(changed.first().first().toString(), key);
    }
}

TEST_F(SettingsUserDefaultsTest, ObjectsOnTheSameFileSeeEachOthersWritesAtOnce)
{
    // Opened before any write, and nothing is synchronized in between, so what each object sees of
    // the other comes from the shared copy in memory.
    SettingsUserDefaults other(fileName_);
    defaults_.setString(QStringLiteral("coffee"), QStringLiteral("/usr/bin/coffee"));
    EXPECT_EQ(other.stringForKey(QStringLiteral("coffee")), QStringLiteral("/usr/bin/coffee"));
    other.setBool(QStringLiteral("bare"), true);
    other.removeObjectForKey(QStringLiteral("coffee"));
    EXPECT_TRUE(defaults_.boolForKey(QStringLiteral("bare")));
    EXPECT_FALSE(defaults_.stringForKey(QStringLiteral("coffee")));
    // One made after the write sees it too.
    EXPECT_TRUE(SettingsUserDefaults(fileName_).boolForKey(QStringLiteral("bare")));
}

// Whatever happens to the file while the store runs, its next write holds
// every key the store holds; the file's own values win for the keys the store
// did not change since it last read or wrote the file.
struct FileChange {
    const char *name;
    // Runs between two saves and gets the whole fixture, so it can touch the file, the store or
    // both.
    std::function<void(SettingsUserDefaultsTest &)> change;
    // Every key in the file after the next save, with its value.
    std::map<QString, QVariant> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct. It has to stay in the namespace of FileChange.
void PrintTo(const FileChange &change, std::ostream *out)
{
    *out << change.name;
}

class FileChangedUnderTheStore : public SettingsUserDefaultsTest,
                                 public ::testing::WithParamInterface<FileChange> {};

TEST_P(FileChangedUnderTheStore, NextSaveKeepsEveryKeyHeld)
{
    // Sets the common starting point: after the synchronize, these three keys are in the file and
    // count as unchanged by the store.
    defaults_.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node"));
    defaults_.setString(QStringLiteral("coffee"), QStringLiteral("/usr/bin/coffee"));
    defaults_.setString(QStringLiteral("editor"), QStringLiteral("gedit"));
    ASSERT_TRUE(defaults_.synchronize());

    GetParam().change(*this);
    // A new key gives the store something to save after the change. The explicit length of 10
    // keeps the zero byte inside the value; without it the array would end after "list".
    defaults_.setData(QStringLiteral("watchers"), QByteArray("list\0bytes", 10));
    ASSERT_TRUE(defaults_.synchronize());

    // A copy, since the parameter is const and the key written by the test body itself has to be
    // added.
    std::map<QString, QVariant> expected = GetParam().expected;
    expected[QStringLiteral("watchers")] = QByteArray("list\0bytes", 10);
    const std::unique_ptr<SettingsUserDefaults> disk = onDisk();
    for (const auto &[key, value] : expected) {
        EXPECT_EQ(disk->objectForKey(key), value) << key.toStdString() << " in the file";
        EXPECT_EQ(defaults_.objectForKey(key), value) << key.toStdString() << " in memory";
    }
    // The loop above catches missing or wrong keys, and this count catches extra ones. For Removed
    // it is 3 + 1 = 4 keys, for ReplacedByAnother 4 + 1 = 5.
    const QStringList keys = keysOnDisk();
    EXPECT_EQ(keys.size(), qsizetype(expected.size())) << keys.join(' ').toStdString();
}

// The outcome for changes that bring no values of their own: all three keys come back from the
// store.
const std::map<QString, QVariant> everyKeyAsSet = {
    {QStringLiteral("node"), QStringLiteral("/usr/bin/node")},
    {QStringLiteral("coffee"), QStringLiteral("/usr/bin/coffee")},
    {QStringLiteral("editor"), QStringLiteral("gedit")}};

INSTANTIATE_TEST_SUITE_P(
    SettingsUserDefaults, FileChangedUnderTheStore,
    ::testing::Values(
        FileChange{"Removed", [](SettingsUserDefaultsTest &t) { ASSERT_TRUE(QFile::remove(t.fileName_)); },
                   everyKeyAsSet},
        FileChange{"EmptiedByHand", [](SettingsUserDefaultsTest &t) { ASSERT_TRUE(t.replaceFile("")); },
                   everyKeyAsSet},
        // Its values win; what it lacks is still written.
        FileChange{"ReplacedByAnother",
                   [](SettingsUserDefaultsTest &t) {
                       // The file lacks coffee and editor, so these come from the store, while
                       // node is taken from the file. The bare word true has no type mark and is
                       // therefore expected back as the string "true", not as a bool.
                       ASSERT_TRUE(t.replaceFile("[General]\nnode=/opt/node/bin/node\nbare=true\n"));
                   },
                   {{QStringLiteral("node"), QStringLiteral("/opt/node/bin/node")},
                    {QStringLiteral("coffee"), QStringLiteral("/usr/bin/coffee")},
                    {QStringLiteral("editor"), QStringLiteral("gedit")},
                    {QStringLiteral("bare"), QStringLiteral("true")}}},
        // A change made here and not yet written wins over the edit.
        FileChange{"EditedWhileAChangeWaits",
                   [](SettingsUserDefaultsTest &t) {
                       // Must come before the replacement and stay unsaved. Then node is a waiting
                       // change and keeps /chosen/node, while coffee, untouched since the last
                       // save, takes /edited/coffee from the file.
                       t.defaults_.setString(QStringLiteral("node"), QStringLiteral("/chosen/node"));
                       ASSERT_TRUE(t.replaceFile(
                           "[General]\nnode=/edited/node\ncoffee=/edited/coffee\neditor=gedit\n"));
                   },
                   {{QStringLiteral("node"), QStringLiteral("/chosen/node")},
                    {QStringLiteral("coffee"), QStringLiteral("/edited/coffee")},
                    {QStringLiteral("editor"), QStringLiteral("gedit")}}},
        // Made while the file is gone, another store on it must not empty the
        // copy both read from.
        FileChange{"RemovedThenAnotherStoreOpened",
                   [](SettingsUserDefaultsTest &t) {
                       // The removal has to come first: the second store then opens on a name with
                       // no file behind it, while the shared copy still holds the keys.
                       ASSERT_TRUE(QFile::remove(t.fileName_));
                       const SettingsUserDefaults other(t.fileName_);
                       EXPECT_EQ(other.stringForKey(QStringLiteral("coffee")),
                                 QStringLiteral("/usr/bin/coffee"));
                   },
                   everyKeyAsSet}),
    [](const auto &info) { return std::string(info.param.name); });

// The write the event loop makes for a change nobody synchronized takes the
// same care as synchronize.
TEST_F(SettingsUserDefaultsTest, AWriteLeftToTheEventLoopAlsoRestoresARemovedFile)
{
    defaults_.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node"));
    defaults_.setString(QStringLiteral("coffee"), QStringLiteral("/usr/bin/coffee"));
    ASSERT_TRUE(defaults_.synchronize());
    ASSERT_TRUE(QFile::remove(fileName_));

    defaults_.setString(QStringLiteral("editor"), QStringLiteral("gedit"));
    // With no synchronize after the last set, the file can reappear only through the deferred
    // write, so its existence is the sign that this write took place.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(fileName_); }));
    // Uses onDisk because reloadedFromDisk would synchronize first and could itself put back keys
    // that the deferred write had left out.
    const std::unique_ptr<SettingsUserDefaults> disk = onDisk();
    EXPECT_EQ(disk->stringForKey(QStringLiteral("node")), QStringLiteral("/usr/bin/node"));
    EXPECT_EQ(disk->stringForKey(QStringLiteral("coffee")), QStringLiteral("/usr/bin/coffee"));
    EXPECT_EQ(disk->stringForKey(QStringLiteral("editor")), QStringLiteral("gedit"));
}

// A value of a type no setter writes, as a hand edit or another tool leaves
// it, comes back as it was when set aside under another key.
TEST_F(SettingsUserDefaultsTest, AnyValueFromTheFileIsKeptAsItWas)
{
    // The three lines parse to different types: plain text, a list because of the unquoted comma,
    // and a QRect from Qt's own @Rect notation.
    ASSERT_TRUE(replaceFile("[General]\ntext=file:///home/me/project/\nlist=a, b\nrect=@Rect(1 2 3 4)\n"));
    const std::unique_ptr<SettingsUserDefaults> fresh = onDisk();
    // Each value passes through objectForKey and setObject as a QVariant, so its type travels with
    // it. The .kept suffix gives it a new key, so the result shows what the store wrote, not the
    // original line.
    for (const char *key : {"text", "list", "rect"})
        defaults_.setObject(QLatin1String(key) + QStringLiteral(".kept"),
                            fresh->objectForKey(QLatin1String(key)));
    ASSERT_TRUE(defaults_.synchronize());
    const std::unique_ptr<SettingsUserDefaults> disk = onDisk();
    EXPECT_EQ(disk->objectForKey(QStringLiteral("text.kept")),
              QVariant(QStringLiteral("file:///home/me/project/")));
    EXPECT_EQ(disk->objectForKey(QStringLiteral("list.kept")), QVariant(QStringList{"a", "b"}));
    EXPECT_EQ(disk->objectForKey(QStringLiteral("rect.kept")), QVariant(QRect(1, 2, 3, 4)));
}

TEST_F(SettingsUserDefaultsTest, SynchronizeWritesTheFileNow)
{
    defaults_.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node"));
    ASSERT_TRUE(defaults_.synchronize());
    // Reads the raw text instead of opening another store, so neither Qt's cache nor its parser
    // can stand in for the write. A plain path is expected without quotes.
    QFile file(fileName_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("node=/usr/bin/node"));
}

TEST_F(SettingsUserDefaultsTest, SynchronizeFailsWhileTheFolderCannotBeMadeAndRecoversOnceItCan)
{
    // A plain file where the folder should be stops root as well as anyone:
    // permission bits would not.
    const QString blocker = dir_.filePath(QStringLiteral("Torvane"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A store of its own on a path below the plain file, so its folder cannot be created until
    // that file is gone.
    SettingsUserDefaults blocked(blocker + QStringLiteral("/Torvane.conf"));
    blocked.setString(QStringLiteral("node"), QStringLiteral("/usr/bin/node"));
    EXPECT_FALSE(blocked.synchronize());
    // Still readable in this process, as the user chose it.
    EXPECT_EQ(blocked.stringForKey(QStringLiteral("node")), QStringLiteral("/usr/bin/node"));

    // The blocker has to go before the folder can take its name. The same store object is then
    // asked again without setting the value anew, which shows that the failed save left the change
    // pending.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("Torvane")));
    EXPECT_TRUE(blocked.synchronize());
    // Shows that nothing is stored under the copy's name yet, so the value found there at the end
    // must come from the copied file.
    EXPECT_EQ(
        SettingsUserDefaults(blocker + QStringLiteral("/copy.conf")).stringForKey(QStringLiteral("node")),
        std::nullopt);
    ASSERT_TRUE(
        QFile::copy(blocker + QStringLiteral("/Torvane.conf"), blocker + QStringLiteral("/copy.conf")));
    // Reading the copy rather than Torvane.conf keeps Qt from answering out of the memory it
    // shares with the blocked store, which held the right value even while saving failed.
    EXPECT_EQ(
        SettingsUserDefaults(blocker + QStringLiteral("/copy.conf")).stringForKey(QStringLiteral("node")),
        QStringLiteral("/usr/bin/node"));
}

} // namespace
