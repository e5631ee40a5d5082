/*
 * Makes the titles, the image name and the summary line that people see directly from the fields
 * of a report or a scan summary, keeping nothing between calls.
 */
#include "platform/report/Report.h"

QString Report::title() const
{
    switch (outcome) {
    case Outcome::Succeeded:
        return QStringLiteral("Compile Succeeded");
    case Outcome::Failed:
        return QStringLiteral("Compile Failed");
    case Outcome::NodeMissing:
        return QStringLiteral("Node executable not found");
    case Outcome::CompilerMissing:
        return QStringLiteral("CoffeeScript compiler not found");
    }
    return QString();
}

QString Report::icon() const
{
    return QString::fromLatin1(succeeded() ? successImage : failureImage);
}

QString ScanSummary::text() const
{
    const QString files =
        compiled() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(compiled());
    // Both places are filled in one pass, so a folder name that itself contains "%1" stays as it
    // is.
    QString text = QStringLiteral("Compiled %1 in %2").arg(files, name);
    if (failed > 0)
        text += QStringLiteral(": %1 succeeded, %2 failed").arg(succeeded).arg(failed);
    return text;
}
