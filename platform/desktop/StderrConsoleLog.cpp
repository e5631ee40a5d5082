#include "platform/desktop/StderrConsoleLog.h"

#include <QDateTime>

#include <cerrno>

#include <unistd.h>

void StderrConsoleLog::log(const QString &text)
{
    const QByteArray record =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8() +
        " torvane[" + QByteArray::number(::getpid()) + "] " + text.toUtf8() + '\n';
    // One write, so records from this and other processes on the same stream
    // never mix; the loop only finishes what a full pipe cut short.
    const char *data = record.constData();
    qsizetype left = record.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}
