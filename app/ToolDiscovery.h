#pragma once

#include <QString>

class ReportSink;
class UserDefaults;

// The tools Torvane runs, taken from PATH where the settings name none.
namespace ToolDiscovery {
// The program as PATH finds it, as found: a link stays the link. Empty when
// PATH has none.
QString onPath(const QString &program);
// Fills in each of "node" and "coffee" that has no value with the one PATH
// finds, and says in the log what was found and that Preferences changes it.
void fillFromPath(UserDefaults &defaults, ReportSink &log);
} // namespace ToolDiscovery
