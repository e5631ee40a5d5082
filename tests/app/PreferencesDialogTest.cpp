#include "app/PreferencesDialog.h"
#include "compile/Watcher.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/files/PosixFileSystem.h"
#include "support/MemoryUserDefaults.h"
#include "support/WithoutCapabilities.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

namespace {

class PreferencesDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults_.setString(QStringLiteral("node"), QCoreApplication::applicationFilePath());
        dialog_ = std::make_unique<PreferencesDialog>(&defaults_, &files_);
    }

    // What typing a value and leaving the field does.
    static void type(QLineEdit *field, const QString &text)
    {
        field->setText(text);
        emit field->editingFinished();
    }

    // Where a person clicks a check box: on its box, not in the empty room a
    // layout stretches it over.
    static void clickSwitch(QCheckBox *box)
    {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    }

    QLabel *statusBeside(const QString &fieldName) const
    {
        return dialog_->findChild<QLabel *>(
            QString(fieldName).replace(QStringLiteral("Field"), QStringLiteral("Status")));
    }

    MemoryUserDefaults defaults_;
    PosixFileSystem files_;
    std::unique_ptr<PreferencesDialog> dialog_;
};

// The two numbers under "Advanced": absent, they show what a scan uses then;
// a value typed in is stored once it is settled, and one written elsewhere
// (the settings file) shows.
TEST_F(PreferencesDialogTest, AdvancedNumbersShowWriteAndFollowTheStoredValues)
{
    auto *advanced = dialog_->findChild<QGroupBox *>(QStringLiteral("advanced"));
    ASSERT_NE(advanced, nullptr);
    EXPECT_EQ(advanced->title(), QStringLiteral("Advanced"));
    QSpinBox *jobs = dialog_->compileJobsField();
    QSpinBox *perRun = dialog_->filesPerCompileField();
    EXPECT_TRUE(advanced->isAncestorOf(jobs));
    EXPECT_TRUE(advanced->isAncestorOf(perRun));
    EXPECT_EQ(jobs->value(), 0);
    EXPECT_EQ(jobs->text(), QStringLiteral("One per core"));
    EXPECT_EQ(perRun->value(), Watcher::defaultFilesPerCompile);
    EXPECT_EQ(perRun->minimum(), 1);
    EXPECT_FALSE(defaults_.integerForKey(QStringLiteral("compileJobs")).has_value())
        << "showing writes nothing";

    dialog_->show();
    jobs->setFocus();
    jobs->selectAll();
    QTest::keyClicks(jobs, QStringLiteral("4"));
    EXPECT_FALSE(defaults_.integerForKey(QStringLiteral("compileJobs")).has_value()) << "not while typing";
    QTest::keyClick(jobs, Qt::Key_Return);
    EXPECT_EQ(defaults_.integerForKey(QStringLiteral("compileJobs")), 4);
    perRun->stepDown();
    EXPECT_EQ(defaults_.integerForKey(QStringLiteral("filesPerCompile")),
              Watcher::defaultFilesPerCompile - 1);

    defaults_.setString(QStringLiteral("filesPerCompile"), QStringLiteral("1"));
    EXPECT_EQ(perRun->value(), 1);
}

TEST_F(PreferencesDialogTest, FieldsShowWriteAndFollowTheStoredValues)
{
    EXPECT_EQ(dialog_->nodeField()->text(), QCoreApplication::applicationFilePath());
    EXPECT_TRUE(dialog_->coffeeField()->text().isEmpty());

    type(dialog_->coffeeField(), QStringLiteral("/opt/tools/coffee"));
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("coffee")), QStringLiteral("/opt/tools/coffee"));

    // A chooser writes the store; the field follows.
    defaults_.setString(QStringLiteral("editor"), QStringLiteral("/usr/share/applications/edit.desktop"));
    EXPECT_EQ(dialog_->editorField()->text(), QStringLiteral("/usr/share/applications/edit.desktop"));

    // Emptying a field removes the value: an absent key reads as nothing.
    type(dialog_->coffeeField(), QString());
    EXPECT_FALSE(defaults_.stringForKey(QStringLiteral("coffee")).has_value());

    auto *bare = dialog_->findChild<QCheckBox *>(QStringLiteral("bareSwitch"));
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(bare->isChecked());
    bare->setChecked(true);
    EXPECT_TRUE(defaults_.boolForKey(QStringLiteral("bare")));
    defaults_.setBool(QStringLiteral("bare"), false);
    EXPECT_FALSE(bare->isChecked());
}

TEST_F(PreferencesDialogTest, MissingFileIsNotedQuietly)
{
    dialog_->show();
    QLabel *nodeStatus = statusBeside(QStringLiteral("nodeField"));
    QLabel *editorStatus = statusBeside(QStringLiteral("editorField"));
    ASSERT_NE(nodeStatus, nullptr);
    ASSERT_NE(editorStatus, nullptr);
    EXPECT_FALSE(nodeStatus->isVisible());

    QTemporaryDir dir;
    type(dialog_->nodeField(), dir.filePath(QStringLiteral("no-such-node")));
    EXPECT_TRUE(nodeStatus->isVisible());
    EXPECT_FALSE(nodeStatus->text().isEmpty());

    // A bare editor name is looked up elsewhere: nothing to note.
    type(dialog_->editorField(), QStringLiteral("some-editor"));
    EXPECT_FALSE(editorStatus->isVisible());
    type(dialog_->editorField(), dir.filePath(QStringLiteral("gone.desktop")));
    EXPECT_TRUE(editorStatus->isVisible());
}

// A "coffee" that is there but is no compiler (a text file, the package's
// folder) is noted as such; bin/coffee of the package, reached through a
// link as /usr/bin/coffee is, is not.
TEST_F(PreferencesDialogTest, ACoffeeThatIsNoCompilerIsNoted)
{
    dialog_->show();
    QLabel *status = statusBeside(QStringLiteral("coffeeField"));
    ASSERT_NE(status, nullptr);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&dir](const QString &name, const QByteArray &content) {
        QDir().mkpath(QFileInfo(dir.filePath(name)).path());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    write(QStringLiteral("hostname"), "vm\n");
    write(QStringLiteral("coffeescript/bin/coffee"), "#!/usr/bin/env node\n");
    write(QStringLiteral("coffeescript/package.json"), R"({"name": "coffeescript", "version": "2.7.0"})");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("coffeescript/bin/coffee")),
                            dir.filePath(QStringLiteral("coffee"))));

    type(dialog_->coffeeField(), dir.filePath(QStringLiteral("hostname")));
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(status->text().contains(QStringLiteral("does not look like the CoffeeScript compiler")))
        << status->text().toStdString();
    type(dialog_->coffeeField(), dir.filePath(QStringLiteral("coffee")));
    EXPECT_FALSE(status->isVisible());
    type(dialog_->coffeeField(), dir.filePath(QStringLiteral("no-such-coffee")));
    EXPECT_TRUE(status->text().contains(QStringLiteral("Nothing is there")));
}

// Enter is how people end typing a path; it must keep what was typed and open
// nothing, in every field.
TEST_F(PreferencesDialogTest, EnterInAFieldKeepsTheValueAndOpensNothing)
{
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    int chooserClicks = 0;
    for (QPushButton *choose :
         {dialog_->nodeChooseButton(), dialog_->coffeeChooseButton(), dialog_->editorChooseButton()})
        QObject::connect(choose, &QPushButton::clicked, [&] { ++chooserClicks; });

    const struct {
        QLineEdit *field;
        const char *key;
    } fields[] = {{dialog_->nodeField(), "node"},
                  {dialog_->coffeeField(), "coffee"},
                  {dialog_->editorField(), "editor"}};
    for (const auto &f : fields) {
        f.field->setFocus();
        f.field->clear();
        QTest::keyClicks(f.field, QStringLiteral("/opt/typed"));
        QTest::keyClick(f.field, Qt::Key_Return);
        EXPECT_EQ(defaults_.stringForKey(QString::fromLatin1(f.key)), QStringLiteral("/opt/typed")) << f.key;
    }
    EXPECT_EQ(chooserClicks, 0);
    EXPECT_TRUE(dialog_->isVisible());
}

// Quitting while a path is still being typed: the edit ends as the dialog
// goes, and what was typed is kept.
TEST_F(PreferencesDialogTest, AnEditUnderWayIsStoredWhenTheDialogGoes)
{
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    dialog_->activateWindow();
    dialog_->coffeeField()->setFocus();
    QTest::keyClicks(dialog_->coffeeField(), QStringLiteral("/opt/half"));
    dialog_.reset();
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("coffee")), QStringLiteral("/opt/half"));
}

// The note beside a path that leads nowhere comes and goes as the user types;
// the controls below it must stay where the pointer expects them.
TEST_F(PreferencesDialogTest, TheMissingPathNoteMovesNothing)
{
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    auto *bare = dialog_->findChild<QCheckBox *>(QStringLiteral("bareSwitch"));
    ASSERT_NE(bare, nullptr);
    auto positions = [&] {
        QCoreApplication::processEvents();
        return QList<QRect>{dialog_->coffeeField()->geometry(), dialog_->editorField()->geometry(),
                            bare->geometry(),
                            dialog_->size() == QSize() ? QRect() : QRect({}, dialog_->size())};
    };
    const QList<QRect> before = positions();

    QTemporaryDir dir;
    dialog_->nodeField()->setText(dir.filePath(QStringLiteral("no-such-node")));
    ASSERT_TRUE(statusBeside(QStringLiteral("nodeField"))->isVisible());
    EXPECT_EQ(positions(), before);
    dialog_->nodeField()->setText(QCoreApplication::applicationFilePath());
    ASSERT_FALSE(statusBeside(QStringLiteral("nodeField"))->isVisible());
    EXPECT_EQ(positions(), before);
}

// The notification switches: on while their key is absent, since a user who
// never opened the dialog has every notification; a click stores the switch
// at once, and a value written elsewhere shows.
struct SwitchCase {
    const char *name;
    const char *key;
    const char *label;
};

void PrintTo(const SwitchCase &c, std::ostream *out)
{
    *out << c.name;
}

class PreferencesSwitch : public PreferencesDialogTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PreferencesSwitch, IsOnWhileAbsentAndStoresEachClick)
{
    const QString key = QString::fromLatin1(GetParam().key);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    QCheckBox *found = nullptr;
    for (QCheckBox *box : dialog_->findChildren<QCheckBox *>()) {
        if (box->text() == QString::fromUtf8(GetParam().label))
            found = box;
    }
    ASSERT_NE(found, nullptr) << GetParam().label;
    auto *group = dialog_->findChild<QGroupBox *>(QStringLiteral("notifications"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Notifications"));
    EXPECT_TRUE(group->isAncestorOf(found));

    EXPECT_TRUE(found->isChecked());
    EXPECT_FALSE(defaults_.objectForKey(key).isValid()) << "showing writes nothing";
    clickSwitch(found);
    EXPECT_TRUE(defaults_.objectForKey(key).isValid());
    EXPECT_FALSE(defaults_.boolForKey(key));
    clickSwitch(found);
    EXPECT_TRUE(defaults_.boolForKey(key));

    defaults_.setBool(key, false);
    EXPECT_FALSE(found->isChecked());
    defaults_.removeObjectForKey(key);
    EXPECT_TRUE(found->isChecked()) << "absent is on again";

    // Only its own key changes.
    for (const char *other : {"notifySuccesses", "notifyFailures", "beepOnFailure"}) {
        if (QString::fromLatin1(other) != key)
            EXPECT_FALSE(defaults_.objectForKey(QString::fromLatin1(other)).isValid()) << other;
    }
}

INSTANTIATE_TEST_SUITE_P(Notifications, PreferencesSwitch,
                         ::testing::Values(SwitchCase{"Successes", "notifySuccesses", "Show successes"},
                                           SwitchCase{"Failures", "notifyFailures", "Show failures"},
                                           SwitchCase{"Beep", "beepOnFailure", "Beep on failure"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The wait after a change, in seconds under "Advanced": stored as the decimal
// text a hand edit would write, and read back whatever the settings hold.
TEST_F(PreferencesDialogTest, TheWaitAfterAChangeIsStoredAsSecondsInRange)
{
    QDoubleSpinBox *wait = dialog_->waitAfterChangeField();
    auto *advanced = dialog_->findChild<QGroupBox *>(QStringLiteral("advanced"));
    ASSERT_NE(advanced, nullptr);
    EXPECT_TRUE(advanced->isAncestorOf(wait));
    EXPECT_DOUBLE_EQ(wait->value(), 0.5);
    EXPECT_EQ(wait->text(), QStringLiteral("0.50 s"));
    EXPECT_FALSE(defaults_.objectForKey(QStringLiteral("waitAfterChange")).isValid());

    dialog_->show();
    wait->setFocus();
    wait->selectAll();
    QTest::keyClicks(wait, QStringLiteral("1.25"));
    EXPECT_FALSE(defaults_.objectForKey(QStringLiteral("waitAfterChange")).isValid()) << "not while typing";
    QTest::keyClick(wait, Qt::Key_Return);
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("waitAfterChange")), QStringLiteral("1.25"));
    wait->setValue(0.5);
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("waitAfterChange")), QStringLiteral("0.5"));
    wait->setValue(0.01);
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("waitAfterChange")), QStringLiteral("0.05"))
        << "the least";
    wait->setValue(60);
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("waitAfterChange")), QStringLiteral("5")) << "the most";

    const struct {
        const char *stored;
        double shown;
    } hand[] = {{"2", 2.0}, {" 0.75 ", 0.75}, {"soon", 0.5}, {"0", 0.5}, {"90", 0.5}, {"nan", 0.5}};
    for (const auto &edit : hand) {
        defaults_.setString(QStringLiteral("waitAfterChange"), QString::fromLatin1(edit.stored));
        EXPECT_DOUBLE_EQ(wait->value(), edit.shown) << edit.stored;
        EXPECT_DOUBLE_EQ(PreferencesDialog::waitAfterChange(defaults_), edit.shown) << edit.stored;
    }
}

// Starting at login is the entry in the autostart folder of the session; the
// switch shows what is there and writes or removes it.
class AutostartSwitchTest : public PreferencesDialogTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid());
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
        PreferencesDialogTest::SetUp();
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }

    QString entry() const { return config_.filePath(QStringLiteral("autostart/torvane.desktop")); }

    QTemporaryDir config_;
    QByteArray saved_;
};

TEST_F(AutostartSwitchTest, WritesAndRemovesTheEntryAndShowsOneMadeElsewhere)
{
    QCheckBox *login = dialog_->autostartSwitch();
    EXPECT_EQ(login->text(), QStringLiteral("Start Torvane when I log in"));
    EXPECT_FALSE(login->isChecked());
    clickSwitch(login);
    EXPECT_TRUE(login->isChecked());
    ASSERT_TRUE(QFileInfo::exists(entry()));
    QFile written(entry());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains(QFile::encodeName(QCoreApplication::applicationFilePath())));
    EXPECT_FALSE(dialog_->autostartStatus()->isVisible());

    clickSwitch(login);
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(QFileInfo::exists(entry()));

    // Made while the dialog was away: shown when it comes back.
    dialog_->hide();
    ASSERT_FALSE(AutostartEntry::setEnabled(true).has_value());
    dialog_->show();
    EXPECT_TRUE(login->isChecked());
}

// What the session reads cannot be written or removed: the dialog says why in
// words, and the switch stays as things are.
struct AutostartFailure {
    const char *name;
    bool turnOn; // off: the entry is there in a folder that cannot be written
    const char *says;
};

void PrintTo(const AutostartFailure &c, std::ostream *out)
{
    *out << c.name;
}

class AutostartSwitchFailure : public AutostartSwitchTest,
                               public ::testing::WithParamInterface<AutostartFailure> {};

TEST_P(AutostartSwitchFailure, SaysWhyAndTheSwitchGoesBack)
{
    const AutostartFailure &c = GetParam();
    const QString folder = config_.filePath(QStringLiteral("autostart"));
    if (c.turnOn) {
        // A file where the folder should be: nothing can be written into it.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    } else {
        ASSERT_FALSE(AutostartEntry::setEnabled(true).has_value());
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const auto writable = qScopeGuard(
        [&] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
    dialog_->hide();
    dialog_->show();
    QCheckBox *login = dialog_->autostartSwitch();
    ASSERT_EQ(login->isChecked(), !c.turnOn);

    {
        // As root the mode bits would not stop the removal.
        WithoutCapabilities asAnyUser({CAP_DAC_OVERRIDE});
        clickSwitch(login);
    }
    EXPECT_EQ(login->isChecked(), !c.turnOn) << "the switch shows what the next login does";
    QLabel *status = dialog_->autostartStatus();
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(status->text().contains(QString::fromUtf8(c.says))) << status->text().toStdString();
    EXPECT_TRUE(status->text().contains(folder)) << status->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartSwitchFailure,
    ::testing::Values(AutostartFailure{"CannotWrite", true, "will not start when you log in"},
                      AutostartFailure{"CannotRemove", false, "will still start when you log in"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
