#pragma once

#include "compile/FolderOptions.h"
#include "platform/Services.h"

#include <QString>

#include <functional>
#include <optional>

class FolderOptionsDialog;
class OpenPanel;
class QWidget;
class Watcher;

// Folder Options…: the dialog for one record, and what its OK does. The
// folder's own options go into its torvane.json; the compiler file the user
// picks goes into the user's settings. A save that changed something compiles
// the folder again.
class FolderOptionsEditing {
public:
    // The record listed for a folder's path now; null once it has left the list.
    using RecordLookup = std::function<Watcher *(const QString &folder)>;
    // Runs a chooser modally, the way the controller runs its choosers.
    using ChooserRun = std::function<int(OpenPanel &)>;

    FolderOptionsEditing(const Services &services, RecordLookup lookup, ChooserRun runChooser);

    // Opens the dialog for record over parent's window, with what the
    // folder's torvane.json says now, and returns at once; the dialog deletes
    // itself once closed.
    FolderOptionsDialog *edit(const Watcher &record, QWidget *parent);

    // Writes what the form says for folder; why it could not, in words.
    // before: what the form started from; stale: the file it came from could
    // not be used, so it is written even unchanged.
    std::optional<QString> save(const QString &folder, const FolderOptions &before, bool stale,
                                const FolderOptions &options, const QString &chosenCompiler);

private:
    void chooseCompiler(FolderOptionsDialog *dialog);

    Services services_;
    RecordLookup lookup_;
    ChooserRun runChooser_;
};
