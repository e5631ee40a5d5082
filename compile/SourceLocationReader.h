#pragma once

#include "platform/report/Report.h"

#include <QString>

#include <optional>

// The one reader of "path:line:col" in a compiler's message, where the
// message is turned into a report; everything that shows the report takes
// the location from there.
namespace SourceLocationReader {
// An absolute path to a file that is there, then ":line", then ":column" or
// not (column 1); where it stands in text.
std::optional<SourceLocation> find(const QString &text);
} // namespace SourceLocationReader
