// The folder list's columns beside the folder: how it is watched, how many
// sources it holds, and how its compiles went.

#include "app/FolderTableView.h"
#include "app/WatcherListModel.h"
#include "compile/FolderOutcome.h"
#include "log/TextContrast.h"
#include "support/RealApp.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QHeaderView>
#include <QPalette>
#include <QSortFilterProxyModel>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <sys/stat.h>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;
using realapp::writeFile;

// One report about a source of the folder "/f", as a record makes it.
struct Noted {
    Report::Outcome outcome;
    // Empty: about no one source.
    const char *source;
    // Where the compiler's message points in the source; line 0: nowhere.
    int line;
    // Read only when line is above 0.
    int column;
    // Hours, minutes and seconds, as in "12:04:02"; the expected text ends with the same string.
    const char *time;
};

struct OutcomeCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // Noted in this order, and the order decides the result: a success clears an earlier failure
    // of the same source.
    std::vector<Noted> reports;
    // What the column shows afterwards.
    const char *shown;
};

class OutcomeTextTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTextTest, ShowsTheLatestFailureOfASourceStillFailingOrElseTheLastSuccess)
{
    FolderOutcome outcome(QStringLiteral("/f"));
    for (const Noted &noted : GetParam().reports) {
        Report report;
        report.outcome = noted.outcome;
        report.source = QString::fromUtf8(noted.source);
        // No expected text contains this, so a column that showed the compiler's message would
        // fail the test.
        report.message = QStringLiteral("what the compiler said");
        if (noted.line > 0)
            report.location = SourceLocation{0, 1, report.source, {noted.line, noted.column}, true};
        // The date is arbitrary: only the time of day reaches the column.
        const QDateTime when(QDate(2026, 12, 22), QTime::fromString(QString::fromLatin1(noted.time)));
        outcome.note(report, when);
    }
    EXPECT_EQ(WatcherListModel::outcomeText(outcome), QString::fromUtf8(GetParam().shown));
}

// Short names that keep the table readable; the missing-tool cases spell their outcome out.
constexpr Report::Outcome ok = Report::Outcome::Succeeded;
constexpr Report::Outcome failed = Report::Outcome::Failed;

// In the case with two failures, b.coffee fails last at 12:00:02 and is then fixed at 12:00:03.
// Only a.coffee is still broken, so its own failure returns with its own time, 12:00:01, and the
// newer success stays hidden.
INSTANTIATE_TEST_SUITE_P(
    Reports, OutcomeTextTest,
    ::testing::Values(OutcomeCase{"nothing_yet", {}, ""},
                      OutcomeCase{"a_success", {{ok, "/f/lib/app.coffee", 0, 0, "12:04:02"}}, "✓ 12:04:02"},
                      OutcomeCase{"a_compiler_error",
                                  {{failed, "/f/lib/app.coffee", 3, 5, "12:03:15"}},
                                  "✗ lib/app.coffee:3:5 12:03:15"},
                      OutcomeCase{"fixed_after_failing",
                                  {{failed, "/f/lib/app.coffee", 3, 5, "12:03:15"},
                                   {ok, "/f/lib/app.coffee", 0, 0, "12:04:02"}},
                                  "✓ 12:04:02"},
                      // Another source compiling does not hide one still broken.
                      OutcomeCase{"another_source_compiles",
                                  {{failed, "/f/lib/app.coffee", 3, 5, "12:03:15"},
                                   {ok, "/f/main.coffee", 0, 0, "12:04:02"}},
                                  "✗ lib/app.coffee:3:5 12:03:15"},
                      OutcomeCase{"the_earlier_failure_shows_once_the_later_is_fixed",
                                  {{failed, "/f/a.coffee", 1, 1, "12:00:01"},
                                   {failed, "/f/b.coffee", 2, 7, "12:00:02"},
                                   {ok, "/f/b.coffee", 0, 0, "12:00:03"}},
                                  "✗ a.coffee:1:1 12:00:01"},
                      // A failure whose message names no place (a Stop) shows the source alone.
                      OutcomeCase{"stopped_in_a_folder_named_like_a_source",
                                  {{failed, "/f/x.coffee.d/y.coffee", 0, 0, "09:15:00"}},
                                  "✗ x.coffee.d/y.coffee 09:15:00"},
                      OutcomeCase{"stopped_then_compiled",
                                  {{failed, "/f/x.coffee.d/y.coffee", 0, 0, "09:15:00"},
                                   {ok, "/f/x.coffee.d/y.coffee", 0, 0, "09:16:00"}},
                                  "✓ 09:16:00"},
                      // A missing tool concerns no one source; a compile that works ends it.
                      OutcomeCase{"a_missing_tool",
                                  {{Report::Outcome::NodeMissing, "", 0, 0, "08:00:00"}},
                                  "✗ Node executable not found 08:00:00"},
                      OutcomeCase{"a_missing_tool_then_a_compile",
                                  {{Report::Outcome::NodeMissing, "", 0, 0, "08:00:00"},
                                   {ok, "/f/main.coffee", 0, 0, "08:01:00"}},
                                  "✓ 08:01:00"}),
    [](const auto &info) { return std::string(info.param.name); });

// The real app, the real compiler under Node and real inotify on a temporary
// folder; the list shown as the main window shows it.
class FolderColumnsTest : public ::testing::Test {
protected:
    // Asked for in SetUp because a fatal failure or a skip there keeps the test body from running.
    void SetUp() override { TORVANE_REQUIRE_REAL_COMPILER(compiler_); }

    // Reads the text from the arranged model, the one the table is given, so row counts in the
    // order shown.
    QString cell(RealApp &app, int row, WatcherListModel::Column column) const
    {
        return app.paths.arrangedModel()->index(row, column).data().toString();
    }

    // Also supplies the paths: the project folders and the settings file are all made under its
    // filePath().
    realapp::RealCompiler compiler_;
};

TEST_F(FolderColumnsTest, OutcomeAndSourcesFollowTheCompilesAsTheyReport)
{
    const QString folder = compiler_.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/lib")));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/main.coffee"), "square = (x) -> x * x\n"));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/lib/app.coffee"), "x = ->\n  a\n    b =\n"));

    // An ASSERT inside the lambda leaves only the lambda, so nothing that depends on it may follow
    // the call.
    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        // The tools must be set before addFolder(), which compiles the folder's sources.
        app.useCompiler(compiler_);
        ASSERT_TRUE(app.addFolder(folder));
        FolderTableView table;
        table.setModel(app.paths.arrangedModel());
        // Asserted before the loop, which reads exactly five headers.
        ASSERT_EQ(table.model()->columnCount(), 5);
        QStringList headers;
        for (int column = 0; column < 5; ++column)
            headers.append(table.model()->headerData(column, Qt::Horizontal).toString());
        EXPECT_EQ(headers,
                  (QStringList{QStringLiteral("Folder"), QStringLiteral("State"), QStringLiteral("Sources"),
                               QStringLiteral("Last outcome"), QStringLiteral("Options")}));

        EXPECT_EQ(cell(app, 0, WatcherListModel::FolderColumn), folder);
        // These cells are read without waiting: the first compiles have reported by the time
        // addFolder() returns. main.coffee compiled, yet the column shows the failure of
        // lib/app.coffee.
        EXPECT_EQ(cell(app, 0, WatcherListModel::StateColumn), QStringLiteral("Watching"));
        EXPECT_EQ(cell(app, 0, WatcherListModel::SourcesColumn), QStringLiteral("2"));
        EXPECT_TRUE(
            cell(app, 0, WatcherListModel::OutcomeColumn).startsWith(QStringLiteral("✗ lib/app.coffee:3:")))
            << cell(app, 0, WatcherListModel::OutcomeColumn).toStdString();

        // The failure's red reads on both row colours, light palette or dark.
        const QPalette original = QApplication::palette();
        QPalette dark = original;
        // Rows alternate between Base and AlternateBase, so both need a dark value. With the
        // original palette that makes four pairs of text and background to check.
        dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
        dark.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
        for (const QPalette &palette : {original, dark}) {
            // Set before the colour is read, because the model is asked again under each palette
            // and may answer with a different red.
            QApplication::setPalette(palette);
            const QColor red = app.paths.arrangedModel()
                                   ->index(0, WatcherListModel::OutcomeColumn)
                                   .data(Qt::ForegroundRole)
                                   .value<QBrush>()
                                   .color();
            for (const QPalette::ColorRole row : {QPalette::Base, QPalette::AlternateBase})
                EXPECT_GE(TextContrast::ratio(red, palette.color(row)), TextContrast::bodyText)
                    << red.name().toStdString() << " on " << palette.color(row).name().toStdString();
        }
        QApplication::setPalette(original);

        // Fixed, and a third source beside it: the folder's own change scans it.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/lib/app.coffee"), "x = -> 1\n"));
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/more.coffee"), "cube = (x) -> x * x * x\n"));
        // Two sources and the new more.coffee make three.
        ASSERT_TRUE(
            waitFor([&] { return cell(app, 0, WatcherListModel::SourcesColumn) == QStringLiteral("3"); }));
        // Waited for separately, as a source can be counted before its compile reports. A success
        // of more.coffee alone would not do: the tick appears only once lib/app.coffee has
        // compiled too.
        ASSERT_TRUE(waitFor([&] {
            return cell(app, 0, WatcherListModel::OutcomeColumn).startsWith(QStringLiteral("✓ "));
        })) << cell(app, 0, WatcherListModel::OutcomeColumn).toStdString();

        // A source gone is counted no more.
        ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/more.coffee")));
        ASSERT_TRUE(
            waitFor([&] { return cell(app, 0, WatcherListModel::SourcesColumn) == QStringLiteral("2"); }));
    });
}

// Starts with a Node path that does not exist, then gives the real one and saves the source, since
// it takes a working compile to replace the message.
TEST_F(FolderColumnsTest, AMissingToolShowsUntilACompileWorks)
{
    const QString folder = compiler_.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/main.coffee"), "square = (x) -> x * x\n"));

    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        // Only Node is missing; the coffee path is the real one, so the message can concern
        // nothing else.
        app.useCompiler(compiler_.filePath(QStringLiteral("no/node")), compiler_.coffee());
        ASSERT_TRUE(app.addFolder(folder));
        // The trailing space stands before the time, which is left out of the comparison.
        EXPECT_TRUE(cell(app, 0, WatcherListModel::OutcomeColumn)
                        .startsWith(QStringLiteral("✗ Node executable not found ")))
            << cell(app, 0, WatcherListModel::OutcomeColumn).toStdString();

        app.useCompiler(compiler_);
        // The text differs from the first version, so this is a real change of the file and not
        // just a new time stamp.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/main.coffee"), "square = (x) -> x * x * 1\n"));
        ASSERT_TRUE(waitFor([&] {
            return cell(app, 0, WatcherListModel::OutcomeColumn).startsWith(QStringLiteral("✓ "));
        })) << cell(app, 0, WatcherListModel::OutcomeColumn).toStdString();
    });
}

TEST_F(FolderColumnsTest, StateSaysHowEachFolderIsWatchedAndFollowsAFolderThatAppears)
{
    const QString watched = compiler_.filePath(QStringLiteral("watched"));
    const QString polled = compiler_.filePath(QStringLiteral("polled"));
    // The parent "later" is missing as well, so the app has to notice a folder appearing two
    // levels below one that exists.
    const QString missing = compiler_.filePath(QStringLiteral("later/missing"));
    ASSERT_TRUE(QDir().mkpath(watched));
    ASSERT_TRUE(QDir().mkpath(polled));

    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        app.useCompiler(compiler_);
        // Set before the folders are added, so this one is polled from the start.
        app.source()->setPolledPaths({polled});
        ASSERT_TRUE(app.addFolder(watched));
        ASSERT_TRUE(app.addFolder(polled));
        // A folder not there yet is listed as the stored list restores it.
        app.paths.addObject(Watcher::initWithURL(QUrl::fromLocalFile(missing), app.services));
        // addObject() only puts the record in the list. save() stores it, and watch() then gives
        // the row its state, which is read below without waiting.
        app.controller.save();
        app.controller.watch();

        EXPECT_EQ(cell(app, 0, WatcherListModel::StateColumn), QStringLiteral("Watching"));
        EXPECT_EQ(cell(app, 1, WatcherListModel::StateColumn), QStringLiteral("Polled: asked for"));
        EXPECT_EQ(cell(app, 2, WatcherListModel::StateColumn), QStringLiteral("Missing"));
        // The tip says how late a change may be seen; the length of the delay is not compared.
        const QString tip = app.paths.arrangedModel()
                                ->index(1, WatcherListModel::StateColumn)
                                .data(Qt::ToolTipRole)
                                .toString();
        EXPECT_TRUE(tip.contains(QStringLiteral("changes seen within"))) << tip.toStdString();

        // Creates both levels, "later" and "missing". The row must move from "Missing" to
        // "Watching" with no further call from the test.
        ASSERT_TRUE(QDir().mkpath(missing));
        ASSERT_TRUE(waitFor([&] {
            return cell(app, 2, WatcherListModel::StateColumn) == QStringLiteral("Watching");
        })) << cell(app, 2, WatcherListModel::StateColumn).toStdString();
    });
}

} // namespace

// Closes a sub-folder by its mode before the app sees it, then opens it again. While closed, it is
// named in the Outcome column's tip and its source is not counted.
TEST_F(FolderColumnsTest, AnUnreadableSubFolderIsInTheRowsTipUntilItCanBeRead)
{
    const QString folder = compiler_.filePath(QStringLiteral("project"));
    const QString locked = folder + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/main.coffee"), "x = 1\n"));
    ASSERT_TRUE(writeFile(locked + QStringLiteral("/inner.coffee"), "y = 2\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    // Root reads a folder of mode 0 all the same by means of these two capabilities, so they are
    // given up before the app scans anything.
    std::optional<WithoutCapabilities> asAnyUser;
    asAnyUser.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    // Where the folder can still be read, there would be no error to show. The mode is restored
    // before the skip so that the temporary folder can be removed.
    if (!WithoutCapabilities::closes(locked)) {
        ::chmod(QFile::encodeName(locked).constData(), 0755);
        GTEST_SKIP() << "a folder of mode 0 cannot be closed to this process";
    }

    runInMainLoop([&] {
        RealApp app(compiler_.filePath(QStringLiteral("config/Torvane.conf")));
        app.useCompiler(compiler_);
        ASSERT_TRUE(app.addFolder(folder));
        // Asks the model anew on each call, so waitFor() sees the tip change.
        const auto tip = [&] {
            return app.paths.arrangedModel()
                ->index(0, WatcherListModel::OutcomeColumn)
                .data(Qt::ToolTipRole)
                .toString();
        };
        ASSERT_TRUE(waitFor([&] { return tip().contains(QStringLiteral("Could not read")); }))
            << tip().toStdString();
        // The tip must begin with this sentence, with the sub-folder's full path in it; more text
        // may follow.
        EXPECT_TRUE(
            tip().startsWith(QStringLiteral("Could not read %1 (permission denied): its sources are not "
                                            "compiled. Give Torvane read access to the folder.")
                                 .arg(locked)))
            << tip().toStdString();
        // Only main.coffee counts; inner.coffee lies in the closed folder.
        EXPECT_EQ(cell(app, 0, WatcherListModel::SourcesColumn), QStringLiteral("1"));

        // Changes only the folder's mode and writes no file, so the app has to react to the
        // permission itself. The count then goes from 1 to 2.
        ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
        ASSERT_TRUE(
            waitFor([&] { return cell(app, 0, WatcherListModel::SourcesColumn) == QStringLiteral("2"); }));
        // Read once, without waiting: by the time the new count shows, the warning must be gone.
        EXPECT_FALSE(tip().contains(QStringLiteral("Could not read"))) << tip().toStdString();
    });
}
