#include "compile/FolderOutcome.h"

#include "platform/files/NativePath.h"

QString FolderOutcome::relative(const QString &path) const
{
    const QString prefix = folder_ == QLatin1String("/") ? folder_ : folder_ + QLatin1Char('/');
    return NativePath::readable(path.startsWith(prefix) ? path.mid(prefix.size()) : path);
}

void FolderOutcome::note(const Report &report, const QDateTime &when)
{
    if (report.succeeded()) {
        // Compiling proves the tools are there, so a tool's failure ends too.
        const QString file = relative(report.source);
        failures_.removeIf(
            [&](const Failure &failure) { return failure.file == file || failure.file.isEmpty(); });
        lastSuccess_ = when;
        return;
    }
    const QString title = report.title();
    Failure failure{QString(), title, title, report.message.value_or(QString()), when};
    if (!report.source.isEmpty()) {
        failure.file = relative(report.source);
        failure.location = failure.file;
        // The compiler's place, when its message names this source.
        if (report.location && report.location->path == NativePath::readable(report.source)) {
            failure.location += QLatin1Char(':') + QString::number(report.location->position.line);
            if (report.location->columnGiven)
                failure.location += QLatin1Char(':') + QString::number(report.location->position.column);
        }
    }
    // A compile of a source that ran and failed found the tools all the same:
    // a tool's failure no longer holds.
    failures_.removeIf([&](const Failure &earlier) {
        return earlier.file == failure.file || (earlier.file.isEmpty() && !report.missingTool());
    });
    failures_.prepend(failure);
}
