#include "compile/FolderOutcome.h"

#include <QRegularExpression>

QString FolderOutcome::relative(const QString &path) const
{
    const QString prefix = folder_ == QLatin1String("/") ? folder_ : folder_ + QLatin1Char('/');
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

void FolderOutcome::note(bool succeeded, const QString &title, const std::optional<QString> &text,
                         const QDateTime &when)
{
    const QString said = text.value_or(QString());
    if (succeeded) {
        // Compiling proves the tools are there, so a tool's failure ends too.
        const QString file = relative(said);
        failures_.removeIf(
            [&](const Failure &failure) { return failure.file == file || failure.file.isEmpty(); });
        lastSuccess_ = when;
        return;
    }
    // The first source path below the folder, read up to the ".coffee" that
    // ends it: a folder may be named "a.coffee.d", a source never ends there.
    const QString prefix = folder_ == QLatin1String("/") ? folder_ : folder_ + QLatin1Char('/');
    static const QString tail =
        QStringLiteral(R"(([^\n]*?\.coffee)(?::(\d+)(?::(\d+))?)?(?=[:\s]|\.(?:\s|$)|$))");
    const QRegularExpression source(QRegularExpression::escape(prefix) + tail);
    const QRegularExpressionMatch match = source.match(said);
    Failure failure{QString(), title, title, said, when};
    if (match.hasMatch()) {
        failure.file = match.captured(1);
        failure.location = failure.file;
        for (int part : {2, 3}) {
            if (match.hasCaptured(part) && !match.captured(part).isEmpty())
                failure.location += QLatin1Char(':') + match.captured(part);
        }
    }
    failures_.removeIf([&](const Failure &earlier) { return earlier.file == failure.file; });
    failures_.prepend(failure);
}
