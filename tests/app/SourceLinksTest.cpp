// From a report to the source in the editor, on the whole application as the
// process entry wires it: a link in the log window opens the configured
// editor at the compiler's position, and a click on a failure's notification
// opens its source.

#include "compile/SourceLocationReader.h"
#include "launch/TorvaneApplication.h"
#include "log/LogTextView.h"
#include "support/QtPrinters.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

namespace {

// Runs in place of a real editor. The tests judge a launch by the arguments it leaves in the file
// that RECORD_ARGUMENTS_FILE names.
const QString standIn = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/record-arguments");

// Each argument in the record ends with a NUL, so "--goto", NUL, "app.coffee:3:11", NUL splits
// into three pieces, the last of them empty. An empty file still splits into one empty piece, so
// there is something to remove, and both it and a file that cannot be opened give an empty list.
QStringList recordedArguments(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments.append(QString::fromUtf8(argument));
    arguments.removeLast(); // after the last NUL
    return arguments;
}

class SourceLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        // The stand-in editor under a name whose command line takes a position.
        editor_ = home_.filePath(QStringLiteral("code"));
        ASSERT_TRUE(QFile::link(standIn, editor_));
        recordPath_ = home_.filePath(QStringLiteral("arguments"));
        // Set before the application starts, because the editor it launches inherits this
        // environment.
        qputenv("RECORD_ARGUMENTS_FILE", recordPath_.toUtf8());
        // The space in the folder name shows that the path reaches the editor as one argument.
        source_ = home_.filePath(QStringLiteral("my project/app.coffee"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(source_).path()));
        // The second colon of the third line stands at column 11, after four spaces and "c: d e";
        // that is the 3:11 both tests expect.
        ASSERT_TRUE(realapp::writeFile(source_, "a = ->\n  b =\n    c: d e:\n"));

        // The application gets only the addresses of the notifier, console log and beeper, so they
        // must outlive it.
        torvane_ = std::make_unique<TorvaneApplication>(TorvaneApplication::Options{
            {home_.filePath(QStringLiteral("Torvane.conf")), &notifier_, &console_, &beeper_}, false});
        torvane_->real().defaults().setString(DefaultsKey::editor, editor_);
        torvane_->start();
    }

    void TearDown() override
    {
        // Ends the application while the objects it points to still exist and the variable is
        // still set.
        torvane_.reset();
        qunsetenv("RECORD_ARGUMENTS_FILE");
    }

    // A wait that runs out is not reported here: no record means an empty list, and the caller's
    // comparison fails.
    QStringList waitForLaunch()
    {
        waitFor([&] { return QFileInfo::exists(recordPath_); });
        return recordedArguments(recordPath_);
    }

    QTemporaryDir home_;
    QString editor_;
    QString recordPath_;
    QString source_;
    RecordingNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    std::unique_ptr<TorvaneApplication> torvane_;
};

TEST_F(SourceLinks, AClickOnAFailuresLocationOpensTheEditorThere)
{
    LogWindow &log = torvane_->logWindow();
    torvane_->mainWindow().showLogAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    EXPECT_GT(log.logView()->gutterWidth(), 0) << "the app gives the log its sad face";

    // A failure as the compile reports it, its place read from the message.
    Report failure;
    failure.outcome = Report::Outcome::Failed;
    failure.source = source_;
    failure.message = QStringLiteral("%1:3:11: error: unexpected indentation").arg(source_);
    failure.location = SourceLocationReader::find(*failure.message);
    failure.notifies = false;
    ASSERT_TRUE(failure.location);
    torvane_->real().reports().report(failure);
    QApplication::processEvents();
    // Whatever the start logged comes before it.
    const QTextBlock block = log.textView()->document()->lastBlock().previous();
    ASSERT_TRUE(block.text().contains(QStringLiteral("Compile Failed"))) << block.text().toStdString();
    EXPECT_FALSE(log.logView()->failureImageRect(block).isEmpty());

    QTextCursor cursor(log.textView()->document());
    // Five characters past the start of the path, so that the click lands inside the link and not
    // on its edge.
    cursor.setPosition(block.position() + int(block.text().indexOf(source_) + 5));
    // cursorRect() answers in viewport coordinates, so the click goes to the viewport and not to
    // the text view itself.
    QTest::mouseClick(log.textView()->viewport(), Qt::LeftButton, {},
                      log.textView()->cursorRect(cursor).center());

    EXPECT_EQ(waitForLaunch(), (QStringList{QStringLiteral("--goto"), source_ + QStringLiteral(":3:11")}));
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

TEST_F(SourceLinks, AClickOnAFailuresNotificationOpensItsSourceWhereTheCompilerSays)
{
    ASSERT_TRUE(TestServices::useRealCompiler(torvane_->real().defaults()))
        << "node and coffee must be installed";
    ASSERT_TRUE(waitFor([&] { return notifier_.clickHandler != nullptr; })) << "the app listens for clicks";
    torvane_->addFolders({QFileInfo(source_).path()});
    ASSERT_TRUE(waitFor([&] { return !notifier_.notifications.isEmpty(); }));
    const RecordingNotifier::Notification failure = notifier_.notifications.last();
    ASSERT_EQ(failure.title, QStringLiteral("Compile Failed"));
    // The context is the bare path without a position, so the handler is given the description
    // along with it.
    ASSERT_EQ(failure.clickContext, QVariant(source_));

    // As the service reports a click on that notification.
    notifier_.clickHandler(failure.clickContext, failure.description.value_or(QString()));
    EXPECT_EQ(waitForLaunch(), (QStringList{QStringLiteral("--goto"), source_ + QStringLiteral(":3:11")}));
    // Other records may turn up during a real compile; only a failed opening counts here.
    for (const QString &record : std::as_const(console_.records))
        EXPECT_FALSE(record.contains(QStringLiteral("Could not open"))) << record.toStdString();
}

} // namespace
