#include "app/FolderOptionsEditing.h"

#include "app/FolderOptionsDialog.h"
#include "app/OpenPanel.h"
#include "compile/Watcher.h"
#include "platform/files/NativePath.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

FolderOptionsEditing::FolderOptionsEditing(const Services &services, RecordLookup lookup,
                                           ChooserRun runChooser)
    : services_(services), lookup_(std::move(lookup)), runChooser_(std::move(runChooser))
{
}

FolderOptionsDialog *FolderOptionsEditing::edit(const Watcher &record, QWidget *parent)
{
    const QString folder = record.path();
    // Read afresh rather than as the last scan left it: the file may have
    // changed since (a pull, an editor), and what the form writes back must
    // keep all of it. A file that could not be used is not half-shown: the
    // form starts from the defaults, under the reason.
    const FolderOptionsFile::Read read = FolderOptionsFile::read(NativePath::toBytes(folder));
    const bool stale = read.problem.has_value();
    const FolderOptions before = stale ? FolderOptions() : read.options;
    FolderOptionsDialog::Start start{
        folder, before, read.problem,
        ChosenCompilers::forFolder(*services_.defaults, folder).value_or(QString())};
    auto *dialog = new FolderOptionsDialog(start, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setSave([this, folder, before, stale](const FolderOptions &options, const QString &chosen) {
        return save(folder, before, stale, options, chosen);
    });
    QObject::connect(dialog->compilerChooseButton(), &QPushButton::clicked, dialog,
                     [this, dialog] { chooseCompiler(dialog); });
    dialog->show();
    return dialog;
}

std::optional<QString> FolderOptionsEditing::save(const QString &folder, const FolderOptions &before,
                                                  bool stale, const FolderOptions &options,
                                                  const QString &chosenCompiler)
{
    Watcher *record = lookup_(folder);
    if (!record)
        return QStringLiteral("%1 is no longer in the list of folders.").arg(NativePath::readable(folder));
    const bool fileChanges = stale || options != before;
    // The file is written first: when it cannot be, nothing else changes
    // either, and the dialog stays as the user left it.
    if (fileChanges) {
        if (const std::optional<QString> refused =
                FolderOptionsFile::write(NativePath::toBytes(folder), options))
            return refused;
    }
    const QString chosenBefore = ChosenCompilers::forFolder(*services_.defaults, folder).value_or(QString());
    const bool compilerChanges = chosenCompiler != chosenBefore;
    if (compilerChanges)
        ChosenCompilers::setForFolder(*services_.defaults, folder, chosenCompiler);
    // What was compiled the old way is compiled again, with the options the
    // scan reads from the file just written.
    if (fileChanges || compilerChanges)
        record->compileAll();
    return std::nullopt;
}

void FolderOptionsEditing::chooseCompiler(FolderOptionsDialog *dialog)
{
    std::unique_ptr<OpenPanel> panel = OpenPanel::openPanel(dialog);
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setTitle(QStringLiteral("Choose the compiler for %1")
                        .arg(FolderOptionsDialog::shortened(NativePath::readable(dialog->folder()))));
    // Next to the file chosen before, or where a project keeps its compiler.
    const QString current = dialog->compilerField()->text().trimmed();
    if (!current.isEmpty() && QFileInfo(current).isAbsolute()) {
        panel->setDirectory(QFileInfo(current).path());
        panel->setSelectedName(QFileInfo(current).fileName());
    } else {
        const QString bin = dialog->folder() + QStringLiteral("/node_modules/.bin");
        panel->setDirectory(QFileInfo(bin).isDir() ? bin : dialog->folder());
    }
    if (runChooser_(*panel) != OpenPanel::OK || panel->URL().isEmpty())
        return;
    dialog->setChosenCompiler(NativePath::ofFileUrl(panel->URL()));
}
