// Torvane's entry in the autostart folder: written so that the session's
// launcher starts the very program that wrote it, wherever that lies, seen as
// off when the session would skip it, and a failure to write or remove it put
// in words.

#include "platform/desktop/AutostartEntry.h"
#include "support/MissingTool.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened reads as empty, just like one with nothing in it; the launch test
// relies on this to poll for a mark that does not exist yet.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first, since opening a file does not create them. ASSERT_TRUE returns
// from this function alone, so after a failed open the caller still runs on, with the test marked
// as failed.
void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A settings folder of the test's own for the entry, in place of the one
// the test process was started with.
class AutostartFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        // The variable belongs to the whole process, so its old value is kept here for TearDown to
        // put back before another test runs.
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }

    // Only the temporary root exists at first; this folder and the autostart folder in it are left
    // for setEnabled(true) or a test's own writeFile to make.
    QString configHome() const { return root_.filePath(QStringLiteral("config")); }
    QString autostart() const { return configHome() + QStringLiteral("/autostart"); }
    QString entry() const { return autostart() + QStringLiteral("/torvane.desktop"); }

    QTemporaryDir root_;
    QByteArray saved_;
};

TEST_F(AutostartFolder, IsWrittenForThisProgramAndRemovedAgain)
{
    EXPECT_FALSE(AutostartEntry::isEnabled());
    EXPECT_EQ(AutostartEntry::path(), entry());

    ASSERT_EQ(AutostartEntry::setEnabled(true), std::nullopt);
    EXPECT_TRUE(AutostartEntry::isEnabled());
    const QByteArray written = readAll(entry());
    // The path must fill the quotes and the line must end right after them, so a relative name or
    // an added argument would fail here. The expected text does no escaping of its own; odd paths
    // are left to the launch test.
    EXPECT_TRUE(
        written.contains("Exec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n"))
        << written.constData();

    ASSERT_EQ(AutostartEntry::setEnabled(false), std::nullopt);
    // Switching off deletes the file; an entry that stayed behind marked Hidden=true would satisfy
    // isEnabled() but not this check.
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_FALSE(AutostartEntry::isEnabled());
    EXPECT_EQ(AutostartEntry::setEnabled(false), std::nullopt) << "nothing left to remove is no failure";
}

TEST_F(AutostartFolder, SwitchedOnOverAnEntryTheSessionWasToldToSkip)
{
    writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=torvane\nHidden=true\n");
    // Makes sure the entry counts as off to begin with; otherwise the check after setEnabled(true)
    // would prove nothing.
    ASSERT_FALSE(AutostartEntry::isEnabled());
    ASSERT_EQ(AutostartEntry::setEnabled(true), std::nullopt);
    EXPECT_TRUE(AutostartEntry::isEnabled());
}

// An entry found in the folder, and whether the session would start it.
struct FoundEntry {
    // Becomes the end of the test's name, so it may hold letters and digits only.
    const char *name;
    const char *text;
    bool enabled;
};

// The folder fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class AutostartEntryFound : public AutostartFolder, public ::testing::WithParamInterface<FoundEntry> {};

TEST_P(AutostartEntryFound, IsOnOnlyWhereTheSessionWouldStartIt)
{
    writeFile(entry(), GetParam().text);
    EXPECT_EQ(AutostartEntry::isEnabled(), GetParam().enabled);
}

// Two rows catch a plain text search: "Hidden = true" has spaces around the equals sign and still
// counts, while the Hidden=true under [Desktop Action quiet] belongs to that action and leaves the
// entry itself on.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartEntryFound,
    ::testing::Values(
        FoundEntry{"Plain", "[Desktop Entry]\nType=Application\nExec=torvane\n", true},
        FoundEntry{"Hidden", "[Desktop Entry]\nType=Application\nExec=torvane\nHidden=true\n", false},
        FoundEntry{"HiddenWithSpaces", "[Desktop Entry]\nExec=torvane\nHidden = true\n", false},
        FoundEntry{"NotHidden", "[Desktop Entry]\nExec=torvane\nHidden=false\n", true},
        FoundEntry{"SwitchedOffInGnome", "[Desktop Entry]\nExec=torvane\nX-GNOME-Autostart-enabled=false\n",
                   false},
        FoundEntry{"HiddenOnlyInAnAction",
                   "[Desktop Entry]\nExec=torvane\nActions=quiet;\n\n[Desktop Action quiet]\nHidden=true\n",
                   true}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder in the way, and what the user is told.
struct Obstacle {
    const char *name;
    // Handed to setEnabled: true for the rows where writing must fail, false for the one where
    // removing must.
    bool enabling;
    // Leaves the folder as the case has it; the entry's and its folder's paths.
    void (*arrange)(const QString &autostart, const QString &entry);
    // A fragment the message must contain, not the whole of it.
    const char *said;
};

// GoogleTest finds this through the type's namespace and prints the row's name; without it a
// failure would show the struct's raw bytes, pointers included.
void PrintTo(const Obstacle &row, std::ostream *out)
{
    *out << row.name;
}

class AutostartObstacle : public AutostartFolder, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(AutostartObstacle, IsPutInWordsAndChangesNothing)
{
    const Obstacle &row = GetParam();
    row.arrange(autostart(), entry());
    // Taken after arrange, because the rows start differently: the entry in the read-only folder
    // is already on, the other two are off.
    const bool before = AutostartEntry::isEnabled();
    std::optional<QString> failure;
    {
        // As root the mode bits would not stop it.
        WithoutCapabilities asAnyUser({CAP_DAC_OVERRIDE});
        failure = AutostartEntry::setEnabled(row.enabling);
    }
    // Gives write permission back so that the temporary folder can be emptied and removed. It has
    // to come before the first ASSERT, which would leave the test early and skip it.
    QFile::setPermissions(autostart(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_TRUE(failure->contains(QString::fromUtf8(row.said))) << failure->toStdString();
    EXPECT_TRUE(failure->contains(autostart())) << failure->toStdString();
    EXPECT_EQ(AutostartEntry::isEnabled(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AutostartObstacle,
    ::testing::Values(Obstacle{"ReadOnlyFolder", true,
                               [](const QString &autostart, const QString &) {
                                   QDir().mkpath(autostart);
                                   // Read and execute without write: the folder can be entered and
                                   // listed, but no file in it can be created or deleted.
                                   QFile::setPermissions(autostart, QFile::ReadOwner | QFile::ExeOwner);
                               },
                               "Could not write"},
                      Obstacle{"FileWhereTheFolderGoes", true,
                               [](const QString &autostart, const QString &) {
                                   writeFile(autostart, "not a folder");
                               },
                               "Could not make the folder"},
                      Obstacle{"EntryInAReadOnlyFolder", false,
                               [](const QString &autostart, const QString &entry) {
                                   // The entry has to be written before the folder loses its write
                                   // permission, or it could not be created at all.
                                   writeFile(entry, "[Desktop Entry]\nType=Application\nExec=torvane\n");
                                   QFile::setPermissions(autostart, QFile::ReadOwner | QFile::ExeOwner);
                               },
                               "will still start"}),
    [](const auto &info) { return std::string(info.param.name); });

// The program lies in a folder of this name when it writes its entry.
struct ProgramFolder {
    const char *name;
    // Taken relative to the temporary root, and may be several levels deep, as in "My
    // Programs/bin".
    const char *folder;
};

void PrintTo(const ProgramFolder &row, std::ostream *out)
{
    *out << row.name;
}

class AutostartLaunch : public ::testing::TestWithParam<ProgramFolder> {};

// What the session does at login: the desktop's own launcher reads the entry
// and starts what it names. Only then does a quoting mistake show.
TEST_P(AutostartLaunch, StartsTheProgramThatWroteIt)
{
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (validate.isEmpty() || gio.isEmpty())
        TORVANE_MISSING_TOOL() << "desktop-file-validate and gio must be installed";

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QString::fromUtf8(GetParam().folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/torvane");
    // The program is copied because the entry names the place it runs from; each row thus puts its
    // own awkward characters into the Exec line.
    ASSERT_TRUE(QFile::copy(QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/autostart-program"), program));
    // These settings go only to the processes started below; unlike the fixture above, this test
    // leaves its own environment alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    const QString mark = root.filePath(QStringLiteral("started"));
    environment.insert(QStringLiteral("TORVANE_STARTED_MARK"), mark);
    // The launcher announces what it started on the session bus; a bus of
    // nobody's keeps it from starting one of its own for that.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus")));

    // Gives back success and output together. Success takes a process that started, ended within
    // 60 seconds, did not crash and returned 0; the merged channels let a failed check show what
    // the tool wrote to standard error too.
    const auto run = [&](const QString &command, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command, arguments);
        const bool ended = process.waitForFinished(60000);
        return std::make_pair(ended && process.exitStatus() == QProcess::NormalExit &&
                                  process.exitCode() == 0,
                              process.readAll().toStdString());
    };
    const auto [enabled, enableSaid] = run(program, {QStringLiteral("enable")});
    ASSERT_TRUE(enabled) << enableSaid;
    const QString entry = root.filePath(QStringLiteral("config/autostart/torvane.desktop"));
    const auto [valid, validateSaid] = run(validate, {entry});
    // Silence is demanded as well as exit code 0, because the validator can print warnings about a
    // file and still accept it.
    EXPECT_TRUE(valid && validateSaid.empty()) << validateSaid << readAll(entry).constData();

    const auto [launched, launchSaid] = run(gio, {QStringLiteral("launch"), entry});
    ASSERT_TRUE(launched) << launchSaid << readAll(entry).constData();
    // The launcher does not wait for the program it starts, so the mark may appear only after gio
    // has ended.
    ASSERT_TRUE(waitFor([&] { return !readAll(mark).isEmpty(); })) << readAll(entry).constData();
    // Compared with symbolic links resolved, as the temporary folder may itself lie behind one.
    EXPECT_EQ(QFile::decodeName(readAll(mark)), QFileInfo(program).canonicalFilePath());
}

// Inside a quoted Exec argument the double quote, dollar sign, backtick and backslash each need
// escaping. A percent sign starts a field code: an unescaped %F would be replaced by the files
// passed, here none, so the folder's name would lose it unless written as %%F.
INSTANTIATE_TEST_SUITE_P(
    Folders, AutostartLaunch,
    ::testing::Values(ProgramFolder{"Plain", "bin"}, ProgramFolder{"WithSpaces", "My Programs/bin"},
                      ProgramFolder{"WithShellCharacters", R"(it's "odd" $HOME `date` \ back)"},
                      ProgramFolder{"WithPercent", "100% done %F"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
