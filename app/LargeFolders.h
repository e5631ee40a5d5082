#pragma once

#include <QStringList>

class QWidget;

// The folders being added that hold more sources than a user adds by intent
// (a home folder, say), counted the way a scan finds them.
namespace LargeFolders {
// More sources than this in a folder asks the user first.
inline constexpr int mostSources = 2000;
// Each large folder as the question names it ("~/big with 2,001"). Any
// thread; each folder is counted for at most as long as a user waits for a
// question.
QStringList among(const QStringList &folders);
// Asks over parent before the large folders (as among names them) are added;
// true when there are none or the user confirmed.
bool confirm(const QStringList &large, QWidget *parent);
} // namespace LargeFolders
