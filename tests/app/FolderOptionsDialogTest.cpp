// Folder Options… as a user meets it: opened from the Edit menu's shortcut or
// a row's own menu on the application as the process entry wires it, filled
// in with keys and clicks, and saved into the folder's torvane.json on disk,
// or refused with the reason when the folder cannot take it.

// Clicks go through the window as a pointer's would, so that a right click
// opens the row's menu as it does on a desktop.
#define QTEST_QPA_MOUSE_HANDLING

#include "app/FolderOptionsDialog.h"
#include "app/FolderTableView.h"
#include "app/WatcherListModel.h"
#include "compile/FolderOptions.h"
#include "compile/Watcher.h"
#include "launch/TorvaneApplication.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/DialogDriver.h"
#include "support/MissingTool.h"
#include "support/RealApp.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// A key in the file that this version does not know, as a newer version or a
// teammate's tool would leave it.
const QByteArray teamKey = R"({"team": {"lint": true, "owners": ["ana", "li"]}})";

enum class Route { ShortcutKey, RowMenuClicks };

void PrintTo(Route route, std::ostream *os)
{
    *os << (route == Route::ShortcutKey ? "ShortcutKey" : "RowMenuClicks");
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FolderOptionsDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        if (realapp::realNode().isEmpty() || realapp::realCoffee().isEmpty())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed";
        folder_ = QFileInfo(home_.path()).canonicalFilePath() + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(folder_ + QStringLiteral("/src")));
        ASSERT_TRUE(realapp::writeFile(folder_ + QStringLiteral("/src/app.coffee"), "a = 1\n"));
    }
    void TearDown() override
    {
        torvane_.reset();
        QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void launch()
    {
        const QString settingsFile = home_.filePath(QStringLiteral("Torvane.conf"));
        ASSERT_TRUE(
            realapp::storeSettings(settingsFile, folder_, realapp::realNode(), realapp::realCoffee()));
        torvane_ = std::make_unique<TorvaneApplication>(
            TorvaneApplication::Options{{settingsFile, &notifier_, &console_, &beeper_}, false});
        torvane_->start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        ASSERT_TRUE(waitFor([&] {
            return !console_.records.filter(QRegularExpression(QStringLiteral("^started: "))).isEmpty() &&
                   idle();
        }));
    }

    MainWindow &window() const { return torvane_->mainWindow(); }
    Watcher *record() const { return torvane_->paths().content().value(0); }
    bool idle() const { return record() && !record()->isCompiling(); }
    QString optionsFile() const { return folder_ + QLatin1Char('/') + FolderOptionsFile::fileName; }
    QRect rowRect() const
    {
        FolderTableView *table = window().table();
        return table->visualRect(table->model()->index(0, WatcherListModel::FolderColumn));
    }
    QModelIndex optionsCell() const
    {
        const WatcherListModel *model = torvane_->paths().contentModel();
        return model->index(0, WatcherListModel::OptionsColumn);
    }

    bool selectRow()
    {
        QTest::mouseClick(window().table()->viewport(), Qt::LeftButton, {}, rowRect().center());
        return waitFor([&] { return torvane_->paths().selectionModel()->hasSelection(); });
    }

    // Opens Folder Options… for the folder's row the way route says, and
    // returns the dialog once it is up and active; null when it did not come.
    FolderOptionsDialog *open(Route route)
    {
        QAction *action = window().folderOptionsAction();
        // A desktop hands the activation back to the main window when a
        // dialog over it closes; the offscreen platform does not.
        window().activateWindow();
        if (!QTest::qWaitForWindowActive(&window()))
            return nullptr;
        if (route == Route::ShortcutKey) {
            if (!selectRow() || !action->isEnabled())
                return nullptr;
            QTest::keyClick(&window(), Qt::Key_I, Qt::ControlModifier);
        } else {
            // The row's menu runs a loop of its own; the entry is clicked
            // from inside it. The right click selects the row first.
            bool clicked = false;
            QTimer::singleShot(0, [&] {
                QMenu *menu = nullptr;
                waitFor([&] {
                    return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr;
                });
                if (!menu || !menu->actions().contains(action) || !action->isEnabled())
                    return;
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                clicked = true;
            });
            QTest::mouseClick(window().table()->viewport(), Qt::RightButton, {}, rowRect().center());
            if (!waitFor([&] { return clicked && !QApplication::activePopupWidget(); }))
                return nullptr;
        }
        FolderOptionsDialog *dialog = nullptr;
        if (!waitFor([&] {
                dialog = window().findChild<FolderOptionsDialog *>();
                return dialog && dialog->isVisible();
            }))
            return nullptr;
        dialog->activateWindow();
        return QTest::qWaitForWindowActive(dialog) ? dialog : nullptr;
    }

    // A click on a switch's box, where a user clicks: the rest of a wide row
    // beside its text does not take clicks.
    static void toggle(QAbstractButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton, {},
                          QPoint(std::min(button->width() / 2, 8), button->height() / 2));
    }

    static void clickOk(FolderOptionsDialog *dialog)
    {
        QPushButton *ok = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QTest::mouseClick(ok, Qt::LeftButton);
    }

    // Types into the cell editor that has the focus, then presses key.
    static bool typeInCell(const QString &text, Qt::Key key)
    {
        QLineEdit *editor = nullptr;
        if (!waitFor([&] { return (editor = qobject_cast<QLineEdit *>(QApplication::focusWidget())); }))
            return false;
        QTest::keyClicks(editor, text);
        const QPointer<QLineEdit> typedInto = editor;
        QTest::keyClick(editor, key);
        // The view takes the text in from its event loop.
        return waitFor([&] { return !typedInto || !typedInto->isVisible(); });
    }

    static QString cellText(FolderOptionsDialog *dialog, int row, int column)
    {
        const QTableWidgetItem *item = dialog->mappingTable()->item(row, column);
        return item ? item->text() : QStringLiteral("(no cell)");
    }

    QTemporaryDir home_;
    QString folder_;
    RecordingNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    std::unique_ptr<TorvaneApplication> torvane_;
};

class FolderOptionsFromTheWindow : public FolderOptionsDialogTest,
                                   public ::testing::WithParamInterface<Route> {};

// Every control of the form lands in the file, the key the file held that
// this version does not know among them, and the folder is compiled again
// with what was saved; a folder outside the watched one is refused in the
// dialog and never reaches the file.
TEST_P(FolderOptionsFromTheWindow, WhatTheFormSaysLandsInTheFileWithTheUnknownKeysKept)
{
    ASSERT_TRUE(realapp::writeFile(optionsFile(), teamKey));
    launch();
    QPointer<FolderOptionsDialog> dialog = open(GetParam());
    ASSERT_TRUE(dialog) << "the dialog did not open";
    EXPECT_TRUE(dialog->locationLabel()->text().startsWith(
        QStringLiteral("Saved in %1/torvane.json, which you can commit").arg(folder_)))
        << dialog->locationLabel()->text().toStdString();
    EXPECT_FALSE(dialog->problemLabel()->isVisible());
    EXPECT_EQ(dialog->skipField()->toPlainText(), QStringLiteral("node_modules"));

    QTest::mouseClick(dialog->addMappingButton(), Qt::LeftButton);
    ASSERT_TRUE(typeInCell(QStringLiteral("../elsewhere"), Qt::Key_Return));
    EXPECT_TRUE(dialog->mappingNote()->isVisible());
    EXPECT_TRUE(dialog->mappingNote()->text().contains(QStringLiteral("../elsewhere")))
        << dialog->mappingNote()->text().toStdString();
    EXPECT_EQ(cellText(dialog, 0, 0), QString()) << "a refused folder stays out of the table";

    dialog->mappingTable()->setCurrentCell(0, 0);
    QTest::keyClick(dialog->mappingTable(), Qt::Key_F2);
    ASSERT_TRUE(typeInCell(folder_ + QStringLiteral("/src/"), Qt::Key_Tab));
    ASSERT_TRUE(typeInCell(QStringLiteral("./lib"), Qt::Key_Return));
    EXPECT_EQ(cellText(dialog, 0, 0), QStringLiteral("src"));
    EXPECT_EQ(cellText(dialog, 0, 1), QStringLiteral("lib"));
    EXPECT_FALSE(dialog->mappingNote()->isVisible());

    dialog->sourceMapsChoice()->setFocus();
    QTest::keyClick(dialog->sourceMapsChoice(), Qt::Key_Down);
    dialog->bareChoice()->setFocus();
    QTest::keyClick(dialog->bareChoice(), Qt::Key_Down);
    toggle(dialog->headerSwitch());
    toggle(dialog->gitignoreSwitch());
    toggle(dialog->removeOutputsSwitch());
    toggle(dialog->defaultCompilerChoice());
    QTest::mouseClick(dialog->skipField()->viewport(), Qt::LeftButton);
    QTest::keyClick(dialog->skipField(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(dialog->skipField(), Qt::Key_Return);
    QTest::keyClicks(dialog->skipField(), QStringLiteral("vendor"));
    clickOk(dialog);
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << "OK did not close the dialog";

    FolderOptions expected;
    expected.output = {{QStringLiteral("src"), QStringLiteral("lib")}};
    expected.sourceMaps = FolderOptions::SourceMaps::File;
    expected.bare = true;
    expected.header = false;
    expected.skip = {"node_modules", "vendor"};
    expected.gitignore = true;
    expected.removeOutputs = true;
    expected.compiler = FolderOptions::Compiler::Default;
    expected.unknown = QJsonDocument::fromJson(teamKey).object();
    const FolderOptionsFile::Read saved = FolderOptionsFile::read(QFile::encodeName(folder_));
    EXPECT_FALSE(saved.problem) << saved.problem->toStdString();
    EXPECT_TRUE(saved.refused.isEmpty()) << saved.refused.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(saved.options, expected) << contentOf(optionsFile()).toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(contentOf(optionsFile())).object().value(QStringLiteral("team")),
              expected.unknown.value(QStringLiteral("team")));

    // The folder is compiled again as the file now says, and its row says
    // what the file changes.
    const QString output = folder_ + QStringLiteral("/lib/app.js");
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(output) && QFileInfo::exists(output + ".map"); }))
        << "no output in the mapped folder";
    EXPECT_FALSE(contentOf(output).startsWith("// Generated by")) << "the header was switched off";
    EXPECT_TRUE(waitFor([&] { return idle() && optionsCell().data().toString() == expected.summary(); }))
        << optionsCell().data().toString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Routes, FolderOptionsFromTheWindow,
                         ::testing::Values(Route::ShortcutKey, Route::RowMenuClicks), [](const auto &info) {
                             return info.param == Route::ShortcutKey ? "ShortcutKey" : "RowMenuClicks";
                         });

// A folder the user may not write to: OK says why in the dialog, which stays
// open as it was, and neither the file nor the user's settings change.
TEST_F(FolderOptionsDialogTest, AFolderThatCannotBeWrittenKeepsItsFileAndTheDialogSaysWhy)
{
    const QByteArray before = QByteArray(teamKey).replace("}}", "}, \"sourceMaps\": \"file\"}");
    ASSERT_TRUE(realapp::writeFile(optionsFile(), before));
    launch();
    QPointer<FolderOptionsDialog> dialog = open(Route::ShortcutKey);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->sourceMapsChoice()->currentIndex(), int(FolderOptions::SourceMaps::File));
    toggle(dialog->gitignoreSwitch());
    toggle(dialog->chosenCompilerChoice());
    QTest::keyClicks(dialog->compilerField(), realapp::realCoffee());

    ASSERT_TRUE(QFile::setPermissions(folder_, QFile::ReadOwner | QFile::ExeOwner));
    {
        // Root writes anywhere; without this, so does the test.
        WithoutCapabilities asAnyUser({CAP_DAC_OVERRIDE});
        QFile probe(folder_ + QStringLiteral("/probe"));
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly)) << "the folder is still writable";
        clickOk(dialog);
    }
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->saveNote()->isVisible());
    EXPECT_TRUE(dialog->saveNote()->text().startsWith(QStringLiteral("torvane.json could not be written")))
        << dialog->saveNote()->text().toStdString();
    EXPECT_TRUE(dialog->gitignoreSwitch()->isChecked()) << "the form keeps what the user set";
    EXPECT_EQ(contentOf(optionsFile()), before);
    EXPECT_FALSE(ChosenCompilers::forFolder(torvane_->real().defaults(), folder_));
}

// The compiler file picked with the chooser is the user's own: it goes into
// Torvane's settings, and a folder whose options did not change gets no file.
TEST_F(FolderOptionsDialogTest, TheChosenCompilerGoesToTheSettingsNotToTheFolder)
{
    launch();
    QPointer<FolderOptionsDialog> dialog = open(Route::RowMenuClicks);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->projectCompilerChoice()->isChecked());
    const QString script = realapp::realCoffee();
    whenFileDialogOpens([&](QFileDialog *chooser) {
        typeIntoFileDialog(chooser, script);
        static_cast<QDialog *>(chooser)->accept();
    });
    QTest::mouseClick(dialog->compilerChooseButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return dialog->compilerField()->text() == script; }))
        << dialog->compilerField()->text().toStdString();
    EXPECT_TRUE(dialog->chosenCompilerChoice()->isChecked());
    clickOk(dialog);
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));

    EXPECT_EQ(ChosenCompilers::forFolder(torvane_->real().defaults(), folder_), script);
    EXPECT_FALSE(QFileInfo::exists(optionsFile())) << contentOf(optionsFile()).toStdString();

    // Opened again it shows the choice, and the project's own forgets it.
    dialog = open(Route::ShortcutKey);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->chosenCompilerChoice()->isChecked());
    EXPECT_EQ(dialog->compilerField()->text(), script);
    toggle(dialog->projectCompilerChoice());
    clickOk(dialog);
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));
    EXPECT_FALSE(ChosenCompilers::forFolder(torvane_->real().defaults(), folder_));
}

// A file that cannot be used: the row says so in the failure colour, the
// dialog shows why above a form of defaults, and OK replaces the file.
TEST_F(FolderOptionsDialogTest, ABrokenFileShowsInTheRowAndTheDialogStartsFromTheDefaults)
{
    ASSERT_TRUE(realapp::writeFile(optionsFile(), "{\n  \"sourceMaps\": \"file\"\n  \"bare\": true\n}\n"));
    launch();
    const QString shown = optionsCell().data().toString();
    EXPECT_TRUE(shown.contains(QStringLiteral("torvane.json, line 3"))) << shown.toStdString();
    EXPECT_EQ(optionsCell().data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0xc0, 0x1c, 0x28));
    EXPECT_TRUE(optionsCell().data(Qt::ToolTipRole).toString().contains(QStringLiteral("line 3")));

    QPointer<FolderOptionsDialog> dialog = open(Route::ShortcutKey);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->problemLabel()->isVisible());
    EXPECT_TRUE(dialog->problemLabel()->text().contains(QStringLiteral("torvane.json, line 3")))
        << dialog->problemLabel()->text().toStdString();
    EXPECT_EQ(dialog->options(), FolderOptions());
    toggle(dialog->literateSwitch());
    clickOk(dialog);
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));

    FolderOptions expected;
    expected.literate = false;
    EXPECT_EQ(FolderOptionsFile::read(QFile::encodeName(folder_)).options, expected);
    EXPECT_TRUE(waitFor([&] { return idle() && optionsCell().data().toString() == expected.summary(); }))
        << optionsCell().data().toString().toStdString();
    EXPECT_FALSE(optionsCell().data(Qt::ForegroundRole).isValid());
}

// With nothing or several folders selected there is no one folder to show.
TEST_F(FolderOptionsDialogTest, IsThereOnlyWithOneFolderSelected)
{
    const QString other = QFileInfo(home_.path()).canonicalFilePath() + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(other));
    launch();
    QAction *action = window().folderOptionsAction();
    EXPECT_FALSE(action->isEnabled());
    ASSERT_TRUE(selectRow());
    EXPECT_TRUE(action->isEnabled());
    realapp::runInMainLoop([&] { torvane_->controller().addFolderPaths({other}); });
    ASSERT_TRUE(waitFor([&] { return torvane_->paths().content().size() == 2; }));
    torvane_->paths().selectionModel()->select(QItemSelection(torvane_->paths().arrangedModel()->index(0, 0),
                                                              torvane_->paths().arrangedModel()->index(1, 0)),
                                               QItemSelectionModel::ClearAndSelect |
                                                   QItemSelectionModel::Rows);
    EXPECT_FALSE(action->isEnabled());
    EXPECT_TRUE(window().table()->actions().contains(action)) << "not in the row's menu";
}

// Where a mapping's folder lies, typed as a user would: inside the watched
// folder, absolute or relative, or outside it.
struct Typed {
    const char *name;
    const char *text; // "ROOT" stands for the watched folder's path
    std::optional<const char *> relative;
};

class MappedFolders : public ::testing::TestWithParam<Typed> {};

TEST_P(MappedFolders, AreKeptRelativeToTheWatchedFolderOrRefused)
{
    const QString root = QStringLiteral("/home/ana/proj");
    const QString text = QString::fromUtf8(GetParam().text).replace(QStringLiteral("ROOT"), root);
    const std::optional<QString> relative = FolderOptionsDialog::relativeFolder(root, text);
    if (GetParam().relative)
        EXPECT_EQ(relative, QString::fromUtf8(*GetParam().relative));
    else
        EXPECT_FALSE(relative) << relative->toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedFolders,
                         ::testing::Values(Typed{"Plain", "src", "src"},
                                           Typed{"Nested", "src/app/", "src/app"},
                                           Typed{"DotSlash", "./lib", "lib"},
                                           Typed{"AbsoluteInside", "ROOT/src", "src"},
                                           Typed{"TheFolderItself", "ROOT", ""}, Typed{"Dot", ".", ""},
                                           Typed{"Parent", "../lib", std::nullopt},
                                           Typed{"BackOutThroughASubFolder", "src/../../lib", std::nullopt},
                                           Typed{"AbsoluteOutside", "/home/ana/other", std::nullopt},
                                           Typed{"ASiblingSharingTheName", "ROOTx/src", std::nullopt},
                                           Typed{"Blank", "  ", std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FolderOptionsLocation, ShortensTheHomeFolderToATilde)
{
    const QString home = QDir::homePath();
    ASSERT_NE(home, QStringLiteral("/"));
    EXPECT_EQ(FolderOptionsDialog::shortened(home + QStringLiteral("/proj/torvane.json")),
              QStringLiteral("~/proj/torvane.json"));
    EXPECT_EQ(FolderOptionsDialog::shortened(home + QStringLiteral("x/proj")),
              home + QStringLiteral("x/proj"));
    EXPECT_EQ(FolderOptionsDialog::shortened(QStringLiteral("/srv/proj")), QStringLiteral("/srv/proj"));
}

} // namespace
