#pragma once

#include <QFileDialog>
#include <QObject>

#include <functional>

class QLineEdit;
class QMessageBox;

// Runs act on the file dialog that a modal chooser opens, once it is up. Call
// it before the code that runs the chooser; act runs inside the chooser's loop.
// Returns the watch, which deletes itself once act ran: a test that expects
// no dialog deletes it (through a QPointer) so no later dialog meets act.
QObject *whenFileDialogOpens(std::function<void(QFileDialog *)> act);

// The same for a message box (a question the controller asks).
QObject *whenMessageBoxOpens(std::function<void(QMessageBox *)> act);

// Waits (inside the dialog's loop) until the dialog lists name in the current
// folder, and returns whether the entry can be picked. Only a chooser that
// filters its entries can be asked.
bool fileDialogEntryEnabled(QFileDialog *dialog, const QString &name);

// Puts text into the dialog's file name field, as typing would: a name in the
// current folder, an absolute path, or several quoted names.
void typeIntoFileDialog(QFileDialog *dialog, const QString &text);

// The dialog's file name field, for real key presses: the field that has the
// focus; null when something else has it.
QLineEdit *fileDialogNameField(QFileDialog *dialog);

// The sentence the chooser shows under its name field when it refuses a name.
QString fileDialogNote(QFileDialog *dialog);
