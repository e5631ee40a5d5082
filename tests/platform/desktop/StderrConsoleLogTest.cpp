/*
 * Sends standard error into a file, logs four awkward texts and matches everything written against
 * one pattern built from the same texts. CapturedStderr swaps the descriptor itself, so output is
 * caught whichever way it is written. The capture has to begin before the first log call and end
 * before the checks, whose own messages then reach the real standard error.
 */
#include "platform/desktop/StderrConsoleLog.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Sends this process's standard error to a file for as long as it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const QString &fileName) : fileName_(fileName)
    {
        // Keeps the original open under a second number, since dup2 closes what descriptor 2
        // referred to.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }

    QByteArray take()
    {
        restore();
        QFile file(fileName_);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Makes a second call do nothing: the destructor runs after take(), when the old number
        // may already belong to another file.
        saved_ = -1;
    }

    QString fileName_;
    int saved_ = -1;
};

TEST(StderrConsoleLog, WritesEachTextAsItStandsAfterStampAndProcess)
{
    // Format directives, a multi-line compiler message, text beyond ASCII and
    // nothing at all: each must come out byte for byte as given.
    const QStringList texts = {QStringLiteral("%@ %s %n %% %1"),
                               QStringLiteral("a.coffee:1:1: error: unexpected\n1 + \n^\n"),
                               QStringLiteral("Grüße ☕"), QString()};
    // Declared before the capture, so it is destroyed after it and the file's folder outlives the
    // redirection.
    QTemporaryDir dir;
    CapturedStderr captured(dir.filePath(QStringLiteral("stderr")));
    StderrConsoleLog console;
    for (const QString &text : texts)
        console.log(text);
    const QString written = QString::fromUtf8(captured.take());

    const QString prefix =
        QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} torvane\[%1\] )").arg(::getpid());
    QString expected = QStringLiteral("^");
    // Texts are appended rather than filled in with arg(), which would replace the %1 in the first
    // one. The second text ends in a newline of its own, so two are expected there; the empty one
    // leaves just the prefix and a newline.
    for (const QString &text : texts)
        expected += prefix + QRegularExpression::escape(text) + QStringLiteral("\\n");
    expected += QStringLiteral("$");
    EXPECT_TRUE(QRegularExpression(expected).match(written).hasMatch()) << written.toStdString();
}

} // namespace
