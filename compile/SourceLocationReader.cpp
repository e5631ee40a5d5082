#include "compile/SourceLocationReader.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

// How many places in one message are checked for a file before giving up: a
// message is read once, as it arrives, and must not cost a walk of the disk.
constexpr int mostLookups = 16;

} // namespace

std::optional<SourceLocation> SourceLocationReader::find(const QString &text)
{
    // A compiler names the file first and the place after it; the path may
    // hold blanks and colons of its own, so each place a path could start is
    // tried with each place a position could follow, nearest first, until
    // one names a file that is there.
    static const QRegularExpression position(QStringLiteral(R"(:(\d{1,9})(?::(\d{1,9}))?(?!\d))"));
    int lookups = 0;
    for (qsizetype start = text.indexOf(QLatin1Char('/')); start >= 0;
         start = text.indexOf(QLatin1Char('/'), start + 1)) {
        if (start > 0 && !text.at(start - 1).isSpace() &&
            !QStringLiteral("(\"'").contains(text.at(start - 1)))
            continue;
        QRegularExpressionMatchIterator places = position.globalMatch(text, start);
        while (places.hasNext()) {
            const QRegularExpressionMatch place = places.next();
            const QString path = text.mid(start, place.capturedStart() - start);
            if (path.contains(QLatin1Char('\n')))
                break;
            if (path.size() < 2 || ++lookups > mostLookups)
                continue;
            if (!QFileInfo(path).isFile())
                continue;
            SourceLocation location;
            location.start = start;
            location.length = place.capturedEnd() - start;
            location.path = path;
            location.position.line = place.captured(1).toInt();
            location.columnGiven = place.capturedLength(2) > 0;
            location.position.column = location.columnGiven ? place.captured(2).toInt() : 1;
            if (location.position.line < 1 || location.position.column < 1)
                continue;
            return location;
        }
        if (lookups > mostLookups)
            break;
    }
    return std::nullopt;
}
