#include "desktop/DesktopWorkspace.h"

#include "platform/files/NativePath.h"
#include "support/RecordingConsoleLog.h"
#include "support/Waiting.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes the arguments it is started with, each followed by a NUL, to the file named in
// RECORD_ARGUMENTS_FILE; its own name is not among them.
const QString standIn = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/record-arguments");
// The entry's file name without its extension, which is how a desktop entry in an applications
// folder is identified.
const QString desktopId = QStringLiteral("torvane-test-editor");

// A short write counts as failure. The default permissions leave out the execute bit, which the
// not-executable case of EditorRefused depends on.
bool writeFile(const QString &path, const QByteArray &contents,
               QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size() &&
           file.setPermissions(permissions);
}

// The quotes keep a program path with blanks in one piece, and %f takes a single file. The path
// goes in unescaped, so it must not hold a quote, backslash, backtick, dollar or percent sign.
QByteArray desktopEntryRunning(const QString &program)
{
    return "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=\"" + program.toUtf8() + "\" %f\n";
}

// Splitting "a\0b\0" gives "a", "b" and an empty rest, which is dropped, leaving two arguments. A
// file that cannot be opened gives an empty list, the same as a start without arguments.
QStringList recordedArguments(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    const QByteArray bytes = file.readAll();
    for (const QByteArray &argument : bytes.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    arguments.removeLast(); // after the last NUL
    return arguments;
}

// The desktop as this test's processes see it: GLib reads where desktop entries
// live once per process, so the place is set up before any test runs.
class DesktopWorkspaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Once for the process, whichever suite comes first: a folder made for
        // a later suite would never be read.
        if (dataHome_)
            return;
        // Held by pointer so that the folder outlives each suite and is deleted, with its
        // contents, by the exit handler.
        dataHome_ = new QTemporaryDir;
        QDir(dataHome_->path()).mkpath(QStringLiteral("home/applications"));
        // Stays empty: pointing XDG_DATA_DIRS at it keeps the entries installed on the machine out
        // of the lookup.
        QDir(dataHome_->path()).mkpath(QStringLiteral("system/applications"));
        writeFile(dataHome_->filePath(QStringLiteral("home/applications/") + desktopId +
                                      QStringLiteral(".desktop")),
                  desktopEntryRunning(standIn));
        qputenv("XDG_DATA_HOME", dataHome_->filePath(QStringLiteral("home")).toUtf8());
        qputenv("XDG_DATA_DIRS", dataHome_->filePath(QStringLiteral("system")).toUtf8());
        qputenv("PATH",
                (QFileInfo(standIn).path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
        // Removed when the process ends.
        std::atexit([] { delete dataHome_; });
    }

    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(standIn).isExecutable()) << standIn.toStdString();
        ASSERT_TRUE(dir_.isValid());
        // Blanks and shell syntax in the folder's own name: it must arrive as
        // one argument, untouched.
        folder_ = dir_.filePath(QStringLiteral("My Project $(touch pwned) `touch pwned`; done"));
        ASSERT_TRUE(QDir().mkpath(folder_));
        recordPath_ = dir_.filePath(QStringLiteral("arguments"));
        // The launched program inherits this variable, so it has to be set before any editor is
        // opened. A path in the test's own folder keeps one test from reading another's record.
        qputenv("RECORD_ARGUMENTS_FILE", recordPath_.toUtf8());
    }

    // Waits for the stand-in editor to have been started, and gives what it got.
    QStringList waitForLaunch()
    {
        // The result is not checked: if nothing was started, the record is missing, the list comes
        // back empty and the caller's comparison fails.
        waitFor([&] { return QFileInfo::exists(recordPath_); });
        return recordedArguments(recordPath_);
    }

    static QTemporaryDir *dataHome_;
    QTemporaryDir dir_;
    QString folder_;
    QString recordPath_;
    RecordingReporter console_;
    // Declared after console_, whose address it takes, so it is also destroyed before it.
    DesktopWorkspace workspace_{&console_};
};

QTemporaryDir *DesktopWorkspaceTest::dataHome_ = nullptr;

enum class EditorForm { ExecutablePath, DesktopEntryFile, DesktopId, DesktopIdWithExtension, NameOnPath };

struct LaunchCase {
    const char *name;
    EditorForm form;
};

// Lets googletest show a case by its name in messages instead of dumping the struct's bytes.
void PrintTo(const LaunchCase &row, std::ostream *out)
{
    *out << row.name;
}

class EditorLaunch : public DesktopWorkspaceTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(EditorLaunch, StartsTheEditorWithTheFolderAsItsOneArgument)
{
    QString editor;
    switch (GetParam().form) {
    case EditorForm::ExecutablePath:
        editor = standIn;
        break;
    case EditorForm::DesktopEntryFile:
        // Outside every place desktop entries are looked up in.
        editor = dir_.filePath(QStringLiteral("my editor.desktop"));
        ASSERT_TRUE(writeFile(editor, desktopEntryRunning(standIn)));
        break;
    case EditorForm::DesktopId:
        editor = desktopId;
        break;
    case EditorForm::DesktopIdWithExtension:
        editor = desktopId + QStringLiteral(".desktop");
        break;
    case EditorForm::NameOnPath:
        editor = QFileInfo(standIn).fileName();
        break;
    }

    workspace_.openFile(folder_, editor);

    // Comparing the whole list also catches a folder name split at its blanks, which would arrive
    // as several arguments.
    EXPECT_EQ(waitForLaunch(), QStringList{folder_});
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
    // A relative path, so this looks in the test's own working directory, where a shell inheriting
    // it would have made the file.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditorLaunch,
    ::testing::Values(LaunchCase{"ExecutablePath", EditorForm::ExecutablePath},
                      LaunchCase{"DesktopEntryFile", EditorForm::DesktopEntryFile},
                      LaunchCase{"DesktopId", EditorForm::DesktopId},
                      LaunchCase{"DesktopIdWithExtension", EditorForm::DesktopIdWithExtension},
                      LaunchCase{"NameOnPath", EditorForm::NameOnPath}),
    [](const ::testing::TestParamInfo<LaunchCase> &info) { return std::string(info.param.name); });

// Editors that must start nothing at all. Each is asked first; the stand-in
// launched afterwards shows the workspace has done everything it was going to.
struct RefusedCase {
    const char *name;
    // CANARY, STANDIN and DIR stand for a file no one may create, the stand-in
    // editor and the test's folder.
    const char *editor;
};

void PrintTo(const RefusedCase &row, std::ostream *out)
{
    *out << row.editor;
}

class EditorRefused : public DesktopWorkspaceTest, public ::testing::WithParamInterface<RefusedCase> {
protected:
    QString canary() const { return dir_.filePath(QStringLiteral("canary")); }
    // Works on its own copy of the text. "DIR/broken.desktop" becomes a file in the test's folder,
    // while text with no placeholder, such as "relative/editor", passes unchanged.
    QString expand(QString editor) const
    {
        return editor.replace(QStringLiteral("CANARY"), canary())
            .replace(QStringLiteral("STANDIN"), standIn)
            .replace(QStringLiteral("DIR"), dir_.path());
    }
};

TEST_P(EditorRefused, RunsNoShellAndNothingElse)
{
    // A desktop entry that is no desktop entry but a script marked executable,
    // and a plain file that is not executable.
    ASSERT_TRUE(writeFile(dir_.filePath(QStringLiteral("broken.desktop")), "#!/bin/sh\ntouch \"$0.ran\"\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Both scripts would touch a file named after themselves with ".ran" added, so a run of either
    // shows up beside it.
    ASSERT_TRUE(writeFile(dir_.filePath(QStringLiteral("not-executable")), "#!/bin/sh\ntouch \"$0.ran\"\n"));

    workspace_.openFile(folder_, expand(QString::fromUtf8(GetParam().editor)));
    // There is no wait before this check, so the refusal has to be reported before openFile
    // returns. Being fatal, it also guards the first() below.
    ASSERT_EQ(console_.records.size(), 1) << "a refused editor is written down";
    EXPECT_TRUE(console_.records.first().contains(QStringLiteral("preferences")))
        << "says where to fix it: " << console_.records.first().toStdString();

    workspace_.openFile(folder_, standIn);
    // The wait has to come before the checks for left-over files, or they could pass merely by
    // looking too early.
    EXPECT_EQ(waitForLaunch(), QStringList{folder_});
    EXPECT_FALSE(QFileInfo::exists(canary())) << "a shell ran the editor's text";
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("broken.desktop.ran"))));
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("not-executable.ran"))));
}

// Several cases begin with a name, path or desktop id that works by itself, so cutting the text at
// the first blank or semicolon would start an editor instead of refusing it. The folder case
// matters because directories usually carry the execute bit, so testing that bit alone would let
// one through.
INSTANTIATE_TEST_SUITE_P(
    Editors, EditorRefused,
    ::testing::Values(RefusedCase{"NameThenCommand", "record-arguments; touch CANARY"},
                      RefusedCase{"CommandSubstitution", "$(touch CANARY)"},
                      RefusedCase{"Backticks", "`touch CANARY`"},
                      RefusedCase{"PathThenCommand", "STANDIN; touch CANARY"},
                      RefusedCase{"PathAndCommand", "STANDIN && touch CANARY"},
                      RefusedCase{"Pipe", "| touch CANARY"},
                      RefusedCase{"NameWithSubstitution", "record-arguments $(touch CANARY)"},
                      RefusedCase{"DesktopIdThenCommand", "torvane-test-editor.desktop;touch CANARY"},
                      RefusedCase{"ScriptNamedDesktop", "DIR/broken.desktop"},
                      RefusedCase{"NotExecutable", "DIR/not-executable"}, RefusedCase{"Folder", "DIR"},
                      RefusedCase{"MissingPath", "/nonexistent/editor"},
                      RefusedCase{"UnknownName", "no-such-editor-anywhere"},
                      RefusedCase{"RelativePath", "relative/editor"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// Watches what the desktop's default opener is asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Qt finds this slot by its name at run time, which needs Q_OBJECT and the .moc include at the
    // end.
    void open(const QUrl &url) { urls.append(url); }
};

class DefaultOpener : public DesktopWorkspaceTest,
                      public ::testing::WithParamInterface<std::optional<QString>> {
protected:
    void SetUp() override
    {
        DesktopWorkspaceTest::SetUp();
        // From here on QDesktopServices::openUrl calls the recorder for file URLs and starts no
        // real file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder_, "open");
    }
    // The handler is registered for the whole process, so it has to go before recorder_ is
    // destroyed, or later opens would reach a dead object.
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    UrlRecorder recorder_;
};

TEST_P(DefaultOpener, OpensTheFolderWithTheDesktopsChoiceWhenNoEditorIsSet)
{
    workspace_.openFile(folder_, GetParam());
    ASSERT_EQ(recorder_.urls.size(), 1);
    // The name holds blanks, a dollar sign and backticks, so both the URL and the path read back
    // from it are compared.
    EXPECT_EQ(recorder_.urls.first(), QUrl::fromLocalFile(folder_));
    EXPECT_EQ(recorder_.urls.first().toLocalFile(), folder_);
    EXPECT_TRUE(console_.records.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(NoEditor, DefaultOpener, ::testing::Values(std::nullopt, QString()),
                         [](const ::testing::TestParamInfo<std::optional<QString>> &info) {
                             // Tests whether the optional holds a value, not whether the string
                             // has text, so an empty string is still named "Empty".
                             return std::string(info.param ? "Empty" : "Absent");
                         });

// A folder whose name is not UTF-8 reaches the desktop by its bytes: as the
// desktop entry's one argument, and percent-encoded in the URL handed to the
// desktop's own choice.
class NotUtf8Folder : public DefaultOpener {
protected:
    void SetUp() override
    {
        DefaultOpener::SetUp();
        // The byte E9 opens a multi-byte sequence in UTF-8 and nothing follows it, so the name
        // cannot be decoded as UTF-8.
        bytes_ = QFile::encodeName(dir_.path()) + "/caf\xe9";
        // Made with the system call because it takes the bytes as they are, where QDir would want
        // a QString.
        ASSERT_EQ(::mkdir(bytes_.constData(), 0755), 0);
    }
    // QTemporaryDir's own removal cannot name it.
    void TearDown() override
    {
        ::rmdir(bytes_.constData());
        DefaultOpener::TearDown();
    }

    QByteArray bytes_;
};

// The fixture inherits a parameter interface, but tests declared with TEST_F have no parameter, so
// GetParam() must not be called in them.
TEST_F(NotUtf8Folder, ADesktopEntryIsGivenTheFoldersOwnBytes)
{
    workspace_.openFile(NativePath::toText(bytes_), desktopId);
    // waitForLaunch() is of no use here: it decodes the record as UTF-8, which would replace the
    // very byte under test. The raw file is compared instead, one argument and its closing NUL.
    waitFor([&] { return QFileInfo::exists(recordPath_); });
    QFile recorded(recordPath_);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_EQ(recorded.readAll(), bytes_ + '\0');
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

TEST_F(NotUtf8Folder, TheDesktopsChoiceGetsAUrlOfTheFoldersOwnBytes)
{
    workspace_.openFile(NativePath::toText(bytes_), std::nullopt);
    ASSERT_EQ(recorder_.urls.size(), 1);
    // Fully encoded, the path ends in "/caf%E9", and undoing the percent signs gives the original
    // bytes without passing through UTF-8 text.
    EXPECT_EQ(QByteArray::fromPercentEncoding(recorder_.urls.first().path(QUrl::FullyEncoded).toLatin1()),
              bytes_);
}

// Opening a source at a compiler's position, through an editor known by its
// program's name: the stand-in is linked under that name.
struct PositionCase {
    const char *name;
    const char *program;
    // An Exec line for a desktop entry around the program (PROGRAM), or
    // empty to name the program itself as the editor.
    const char *exec;
    // FILE stands for the source's path.
    std::vector<const char *> expected;
};

void PrintTo(const PositionCase &row, std::ostream *out)
{
    *out << row.name;
}

class EditorAtPosition : public DesktopWorkspaceTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(EditorAtPosition, GetsTheLineAndColumnTheWayItsCommandLineTakesThem)
{
    const PositionCase &row = GetParam();
    const QString program = dir_.filePath(QString::fromUtf8(row.program));
    ASSERT_TRUE(QFile::link(standIn, program));
    // A blank, a colon and shell syntax in the name: still one argument.
    const QString source = folder_ + QStringLiteral("/app: $(touch pwned).coffee");
    ASSERT_TRUE(writeFile(source, "x = 1\n"));

    QString editor = program;
    // An empty exec line leaves the program's path as the editor.
    if (*row.exec) {
        // This file name says nothing about the editor, which can be recognised only from the
        // program in the Exec line.
        editor = dir_.filePath(QStringLiteral("editor.desktop"));
        // "PROGRAM %U" becomes the quoted link path followed by %U, with the row's own options
        // left as written.
        const QByteArray exec = QByteArray(row.exec).replace("PROGRAM", "\"" + program.toUtf8() + "\"");
        ASSERT_TRUE(writeFile(editor, "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + exec + "\n"));
    }
    workspace_.openFileAt(source, SourcePosition{3, 5}, editor);

    QStringList expected;
    // For "FILE:3:5" the source's path is put in and ":3:5" stays behind it, even though the path
    // has a colon of its own.
    for (const char *argument : row.expected)
        expected.append(QString::fromUtf8(argument).replace(QStringLiteral("FILE"), source));
    EXPECT_EQ(waitForLaunch(), expected);
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditorAtPosition,
    ::testing::Values(
        PositionCase{"Code", "code", "", {"--goto", "FILE:3:5"}},
        PositionCase{"Codium", "codium", "", {"--goto", "FILE:3:5"}},
        PositionCase{"Sublime", "subl", "", {"FILE:3:5"}},
        PositionCase{"Gedit", "gedit", "", {"+3:5", "FILE"}},
        PositionCase{"Emacs", "emacs", "", {"+3:5", "FILE"}}, PositionCase{"Vim", "vim", "", {"+3", "FILE"}},
        PositionCase{"Gvim", "gvim", "", {"+3", "FILE"}}, PositionCase{"Nano", "nano", "", {"+3", "FILE"}},
        PositionCase{"Kate", "kate", "", {"--line", "3", "FILE"}},
        PositionCase{"UnknownEditorGetsTheFileAlone", "myeditor", "", {"FILE"}},
        PositionCase{"EntryKeepsItsOwnOptions",
                     "code",
                     "PROGRAM --new-window %F",
                     {"--new-window", "--goto", "FILE:3:5"}},
        PositionCase{"EntryTakingUrls", "gedit", "PROGRAM %U", {"+3:5", "FILE"}},
        PositionCase{
            "EntryWithIconAndPercent", "vim", "PROGRAM --title=100%% %i %f", {"--title=100%", "+3", "FILE"}},
        PositionCase{"EntryOfAnUnknownEditor", "myeditor", "PROGRAM %f", {"FILE"}}),
    [](const ::testing::TestParamInfo<PositionCase> &info) { return std::string(info.param.name); });

// The program is named "code", which gets --goto when there is a position; without one, that
// option must be absent too.
TEST_F(DesktopWorkspaceTest, WithoutAPositionTheSourceAloneGoesToAnEditorThatTakesOne)
{
    const QString program = dir_.filePath(QStringLiteral("code"));
    ASSERT_TRUE(QFile::link(standIn, program));
    const QString source = folder_ + QStringLiteral("/app.coffee");
    ASSERT_TRUE(writeFile(source, "x = 1\n"));
    workspace_.openFileAt(source, std::nullopt, program);
    EXPECT_EQ(waitForLaunch(), QStringList{source});
}

// Calls the static function directly, so no fixture is needed and no editor starts.
TEST(DesktopWorkspacePositions, APathThatCouldBeReadAsAnOptionGetsNoPosition)
{
    EXPECT_FALSE(DesktopWorkspace::positionArguments(QStringLiteral("code"), QStringLiteral("--help"),
                                                     SourcePosition{3, 5}));
    // After a "+", Vim reads a command, so "+q" as a file name would make it quit.
    EXPECT_FALSE(DesktopWorkspace::positionArguments(QStringLiteral("vim"), QStringLiteral("+q"),
                                                     SourcePosition{3, 5}));
    EXPECT_FALSE(DesktopWorkspace::positionArguments(QStringLiteral("vim"), QStringLiteral("/a.coffee"),
                                                     SourcePosition{0, 1}));
}

} // namespace

#include "DesktopWorkspaceTest.moc"
