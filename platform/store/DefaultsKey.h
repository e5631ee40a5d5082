#pragma once

#include <QString>

// The keys of the application's user-defaults domain, and what each holds.
// Every key the program reads or writes is here, and nowhere else.
namespace DefaultsKey {
inline const QString watchers = QStringLiteral("watchers"); // bytes: the stored folder list
inline const QString node = QStringLiteral("node");         // string: the Node executable
inline const QString coffee = QStringLiteral("coffee");     // string: the compiler script
inline const QString editor = QStringLiteral("editor");     // string: what opens a folder
inline const QString bare = QStringLiteral("bare");         // bool: compile with "-b"
// integer: compiler runs of a scan at once; absent or 0: one per core
inline const QString compileJobs = QStringLiteral("compileJobs");
// integer: the most files given to one compiler run; absent: the default
inline const QString filesPerCompile = QStringLiteral("filesPerCompile");
// string: the folder added last through the folder chooser, whose parent the
// chooser opens in next time
inline const QString lastAddedFolder = QStringLiteral("lastAddedFolder");
// string list: the listed folders whose own compiler (node_modules/coffeescript
// or node_modules/coffee-script at their root) the user has let run
inline const QString trustedProjectCompilers = QStringLiteral("trustedProjectCompilers");
// bool: every folder's compiles are held (Pause Compiling)
inline const QString paused = QStringLiteral("paused");
// list of strings: the folders paused one by one, by their record's path
inline const QString pausedFolders = QStringLiteral("pausedFolders");
// a stored "watchers" value that could not be read, kept for the user as it
// was (bytes, or text from a hand edit); a second one goes under
// "watchers.unreadable.2", and so on.
inline const QString watchersUnreadable = QStringLiteral("watchers.unreadable");
// bool, absent: true: a compile that succeeds is shown as a desktop
// notification (one of a scan of many files is its summary)
inline const QString notifySuccesses = QStringLiteral("notifySuccesses");
// bool, absent: true: a compile that fails is shown as a desktop notification
inline const QString notifyFailures = QStringLiteral("notifyFailures");
// bool, absent: true: a failure beeps (at most once per scan)
inline const QString beepOnFailure = QStringLiteral("beepOnFailure");
// number: seconds between a change and the scan it starts, 0.05 to 5;
// absent: 0.5
inline const QString waitAfterChange = QStringLiteral("waitAfterChange");
// string: a JSON object from a record's path to the compiler script the user
// chose for that folder in Folder Options; kept here, never in the folder,
// since a file that came with a cloned project must not choose a program
inline const QString folderCompilers = QStringLiteral("folderCompilers");
// bytes: where the main window and the log window stood and how large they
// were when last put away (QWidget::saveGeometry); absent: where Qt puts them
inline const QString mainWindowGeometry = QStringLiteral("mainWindowGeometry");
inline const QString logWindowGeometry = QStringLiteral("logWindowGeometry");
} // namespace DefaultsKey
