/*
 * Shows a watched folder's options as a form and reads the form back into options when OK is
 * pressed. fill and options() are a pair: each widget written by the one is read by the other, so
 * a new option needs both. Mapping cells are checked as they are edited, by mappingEdited and
 * relativeFolder, while rules that span several widgets wait for accept. accept hands the result
 * to save_ and closes the dialog only if that does not refuse. The chosen compiler's path travels
 * beside the options, not in them.
 */
#include "app/FolderOptionsDialog.h"

#include "ui_FolderOptionsDialog.h"

#include "platform/files/NativePath.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalBlocker>

namespace {

// The text a cell had before an edit, to go back to when the edit is refused.
constexpr int acceptedRole = Qt::UserRole;
// How a cell writes the watched folder itself, which a mapping holds as "".
const QString rootFolder = QStringLiteral(".");

QString cellText(const QString &relative)
{
    return relative.isEmpty() ? rootFolder : relative;
}

// The text is stored twice, so that a first edit that is refused already has something to go back
// to.
QTableWidgetItem *cellOf(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setData(acceptedRole, text);
    return item;
}

} // namespace

// The compiler and the unknown part of the options are kept aside because options() has to give
// them back even where the form does not state them.
FolderOptionsDialog::FolderOptionsDialog(const Start &start, QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FolderOptionsDialog>()), folder_(start.folder),
      fileCompiler_(start.options.compiler), unknown_(start.options.unknown)
{
    ui_->setupUi(this);
    const QString where =
        shortened(NativePath::readable(folder_) + QLatin1Char('/') + FolderOptionsFile::fileName);
    ui_->locationLabel->setText(tr("Saved in %1, which you can commit: whoever checks the folder out "
                                   "compiles it the same way.")
                                    .arg(where));
    ui_->problemLabel->setText(start.problem ? tr("%1\nThe form shows the defaults; OK replaces the file "
                                                  "with what it shows.")
                                                   .arg(*start.problem)
                                             : QString());
    ui_->problemLabel->setVisible(start.problem.has_value());
    ui_->mappingNote->hide();
    ui_->saveNote->hide();
    ui_->mappingTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    fill(start.options);
    // A chosen path wins over the compiler named in the options: it selects its own radio button
    // here, and only an empty path lets the options decide below.
    setChosenCompiler(start.chosenCompiler);
    if (start.chosenCompiler.isEmpty()) {
        (start.options.compiler == FolderOptions::Compiler::Project ? ui_->projectCompiler
                                                                    : ui_->defaultCompiler)
            ->setChecked(true);
    }

    connect(ui_->addMapping, &QPushButton::clicked, this, [this] {
        addMapping(QString(), QString());
        // addMapping appends, so the new row is the last one. Its source cell opens for typing at
        // once.
        const int row = ui_->mappingTable->rowCount() - 1;
        ui_->mappingTable->setCurrentCell(row, 0);
        ui_->mappingTable->editItem(ui_->mappingTable->item(row, 0));
    });
    connect(ui_->removeMapping, &QPushButton::clicked, this, [this] {
        const int row = ui_->mappingTable->currentRow();
        // currentRow is -1 when no cell is current, and then nothing is removed.
        if (row >= 0)
            ui_->mappingTable->removeRow(row);
        ui_->removeMapping->setEnabled(ui_->mappingTable->rowCount() > 0);
    });
    ui_->removeMapping->setEnabled(ui_->mappingTable->rowCount() > 0);
    connect(ui_->mappingTable, &QTableWidget::itemChanged, this, &FolderOptionsDialog::mappingEdited);

    // Typing a file, or choosing one, means it is the compiler wanted.
    connect(ui_->compilerField, &QLineEdit::textEdited, this,
            [this] { ui_->chosenCompiler->setChecked(true); });

    // Enter in the mapping table or a field ends the edit there, and only
    // OK itself closes the dialog.
    for (QAbstractButton *button : ui_->buttons->buttons()) {
        if (auto *push = qobject_cast<QPushButton *>(button))
            push->setAutoDefault(false);
    }
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &FolderOptionsDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *closeAction = new QAction(tr("Close"), this);
    // Ctrl+W leaves by reject, so it drops the edits just as Cancel does.
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeAction, &QAction::triggered, this, &QDialog::reject);
    addAction(closeAction);
}

// Defined here because deleting ui_ needs the complete form type, which the ui header above
// provides.
FolderOptionsDialog::~FolderOptionsDialog() = default;

// Writes the home folder as a tilde, for display only. With the home /home/u, /home/u/site becomes
// ~/site.
QString FolderOptionsDialog::shortened(const QString &path)
{
    const QString home = QDir::homePath();
    if (home.isEmpty() || home == QStringLiteral("/"))
        return path;
    if (path == home)
        return QStringLiteral("~");
    // The slash in the comparison keeps /home/user2 from being taken for a folder inside /home/u.
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

// Three results must be told apart: nullopt refuses the text, an empty string is the root itself,
// and anything else is a path below the root. The check works on the text alone, so the folder
// need not exist and symbolic links are not resolved.
std::optional<QString> FolderOptionsDialog::relativeFolder(const QString &root, const QString &text)
{
    QString path = text.trimmed();
    if (path.isEmpty())
        return std::nullopt;
    if (QDir::isAbsolutePath(path)) {
        const QString clean = QDir::cleanPath(path);
        const QString base = QDir::cleanPath(root);
        if (clean == base)
            return QString();
        if (!clean.startsWith(base + QLatin1Char('/')))
            return std::nullopt;
        // With the root /srv/site, 9 characters long, /srv/site/src/ is cleaned to /srv/site/src
        // and cut from position 10, which leaves src.
        path = clean.mid(base.size() + 1);
    }
    // Cleaning comes before the check for leading dots, so src/../lib passes as lib while
    // src/../../lib turns into ../lib and is refused.
    path = QDir::cleanPath(path);
    if (path == rootFolder)
        return QString();
    // Only a whole ".." step leads out of the root; a folder named ..cache is still accepted.
    if (path == QStringLiteral("..") || path.startsWith(QStringLiteral("../")))
        return std::nullopt;
    return path;
}

void FolderOptionsDialog::fill(const FolderOptions &options)
{
    ui_->mappingTable->setRowCount(0);
    for (const OutputMapping &mapping : options.output)
        addMapping(cellText(mapping.source), cellText(mapping.output));
    // The enum's value is used as the row number and options() casts it back, so the choice's rows
    // must stay in the enum's order.
    ui_->sourceMapsChoice->setCurrentIndex(int(options.sourceMaps));
    // Row 0 is no setting at all, row 1 is true and row 2 is false; the switch in options() maps
    // them back.
    ui_->bareChoice->setCurrentIndex(!options.bare ? 0 : *options.bare ? 1 : 2);
    ui_->headerSwitch->setChecked(options.header);
    ui_->literateSwitch->setChecked(options.literate);
    QStringList skip;
    for (const std::string &pattern : options.skip)
        skip.append(QString::fromStdString(pattern));
    ui_->skipField->setPlainText(skip.join(QLatin1Char('\n')));
    ui_->gitignoreSwitch->setChecked(options.gitignore);
    ui_->removeOutputsSwitch->setChecked(options.removeOutputs);
}

// Builds the options from the widgets as they stand, without judging them. accept calls it only
// after its own checks have passed.
FolderOptions FolderOptionsDialog::options() const
{
    FolderOptions options;
    for (int row = 0; row < ui_->mappingTable->rowCount(); ++row) {
        const QTableWidgetItem *source = ui_->mappingTable->item(row, 0);
        const QTableWidgetItem *output = ui_->mappingTable->item(row, 1);
        // A row with an empty cell is left out. On saving, only wholly empty rows get this far, as
        // mappingsProblem stops the half-filled ones.
        if (!source || !output || source->text().isEmpty() || output->text().isEmpty())
            continue;
        const auto relative = [](const QString &text) { return text == rootFolder ? QString() : text; };
        options.output.push_back({relative(source->text()), relative(output->text())});
    }
    options.sourceMaps = FolderOptions::SourceMaps(ui_->sourceMapsChoice->currentIndex());
    switch (ui_->bareChoice->currentIndex()) {
    case 1:
        options.bare = true;
        break;
    case 2:
        options.bare = false;
        break;
    default:
        options.bare.reset();
        break;
    }
    options.header = ui_->headerSwitch->isChecked();
    options.literate = ui_->literateSwitch->isChecked();
    options.skip.clear();
    for (const QString &line : ui_->skipField->toPlainText().split(QLatin1Char('\n'))) {
        // Each line is one pattern; spaces around it and blank lines are dropped, so they do not
        // come back when the form is filled again.
        const QString pattern = line.trimmed();
        if (!pattern.isEmpty())
            options.skip.push_back(pattern.toStdString());
    }
    options.gitignore = ui_->gitignoreSwitch->isChecked();
    options.removeOutputs = ui_->removeOutputsSwitch->isChecked();
    // With a chosen file, neither of these two is checked, and the options keep the compiler they
    // came with; the file's path is told by chosenCompiler().
    if (ui_->projectCompiler->isChecked())
        options.compiler = FolderOptions::Compiler::Project;
    else if (ui_->defaultCompiler->isChecked())
        options.compiler = FolderOptions::Compiler::Default;
    else
        options.compiler = fileCompiler_;
    options.unknown = unknown_;
    return options;
}

QString FolderOptionsDialog::chosenCompiler() const
{
    // A path left in the field counts only while its radio button is checked.
    return ui_->chosenCompiler->isChecked() ? ui_->compilerField->text().trimmed() : QString();
}

void FolderOptionsDialog::setChosenCompiler(const QString &script)
{
    // setText does not emit textEdited, so the radio button has to be checked by hand. An empty
    // script leaves the present choice alone.
    ui_->compilerField->setText(script);
    if (!script.isEmpty())
        ui_->chosenCompiler->setChecked(true);
}

void FolderOptionsDialog::addMapping(const QString &source, const QString &output)
{
    // Without the blocker, setting the cells would run mappingEdited for text nobody typed.
    const QSignalBlocker quiet(ui_->mappingTable);
    const int row = ui_->mappingTable->rowCount();
    ui_->mappingTable->insertRow(row);
    ui_->mappingTable->setItem(row, 0, cellOf(source));
    ui_->mappingTable->setItem(row, 1, cellOf(output));
    ui_->removeMapping->setEnabled(true);
}

// Runs after each edit of a cell and leaves it either empty, in its normal form or as it was
// before.
void FolderOptionsDialog::mappingEdited(QTableWidgetItem *item)
{
    const QString typed = item->text();
    // An empty cell is allowed while the user is still filling the row; mappingsProblem looks at
    // it on OK.
    if (typed.trimmed().isEmpty()) {
        const QSignalBlocker quiet(ui_->mappingTable);
        item->setText(QString());
        item->setData(acceptedRole, QString());
        return;
    }
    const std::optional<QString> relative = relativeFolder(folder_, typed);
    // itemChanged is emitted for a change of any role, so writing the text or the accepted copy
    // below would call this method again.
    const QSignalBlocker quiet(ui_->mappingTable);
    if (!relative) {
        // The edit is undone, so the table never holds what could not be saved.
        item->setText(item->data(acceptedRole).toString());
        showNote(ui_->mappingNote,
                 tr("%1 is not a folder inside %2: outputs are mapped between folders of the watched "
                    "folder.")
                     .arg(typed.trimmed(), shortened(NativePath::readable(folder_))));
        return;
    }
    // The cell shows the normal form, not the typing: ./lib/ becomes lib, and the watched folder's
    // own path becomes a single dot.
    item->setText(cellText(*relative));
    item->setData(acceptedRole, cellText(*relative));
    showNote(ui_->mappingNote, QString());
}

void FolderOptionsDialog::showNote(QLabel *note, const QString &text)
{
    note->setText(text);
    note->setVisible(!text.isEmpty());
}

// Returns an empty string when there is nothing to complain of. A row with both cells empty is no
// problem, since options() skips it.
QString FolderOptionsDialog::mappingsProblem() const
{
    for (int row = 0; row < ui_->mappingTable->rowCount(); ++row) {
        const QTableWidgetItem *source = ui_->mappingTable->item(row, 0);
        const QTableWidgetItem *output = ui_->mappingTable->item(row, 1);
        const bool hasSource = source && !source->text().isEmpty();
        const bool hasOutput = output && !output->text().isEmpty();
        if (hasSource != hasOutput)
            return tr("Give each source folder its output folder, or remove the row.");
    }
    return {};
}

void FolderOptionsDialog::accept()
{
    // A cell still being edited is committed first, as if the user had
    // pressed Enter in it.
    ui_->mappingTable->setCurrentItem(nullptr);
    if (const QString problem = mappingsProblem(); !problem.isEmpty()) {
        showNote(ui_->mappingNote, problem);
        return;
    }
    if (ui_->chosenCompiler->isChecked() && chosenCompiler().isEmpty()) {
        showNote(ui_->saveNote, tr("Choose the compiler file, or pick another compiler."));
        return;
    }
    // save_ returns the reason when it refuses, and the dialog then stays open with everything as
    // entered. With no save_ set, OK just closes.
    if (save_) {
        if (const std::optional<QString> refused = save_(options(), chosenCompiler())) {
            showNote(ui_->saveNote, *refused);
            return;
        }
    }
    QDialog::accept();
}

// This and the accessors below hand out the form's own widgets; they belong to the dialog and go
// with it.
QLabel *FolderOptionsDialog::locationLabel() const
{
    return ui_->locationLabel;
}
QLabel *FolderOptionsDialog::problemLabel() const
{
    return ui_->problemLabel;
}
QTableWidget *FolderOptionsDialog::mappingTable() const
{
    return ui_->mappingTable;
}
QPushButton *FolderOptionsDialog::addMappingButton() const
{
    return ui_->addMapping;
}
QPushButton *FolderOptionsDialog::removeMappingButton() const
{
    return ui_->removeMapping;
}
// Tells of a refused cell edit or a half-filled row; the next valid, non-empty edit hides it.
QLabel *FolderOptionsDialog::mappingNote() const
{
    return ui_->mappingNote;
}
QComboBox *FolderOptionsDialog::sourceMapsChoice() const
{
    return ui_->sourceMapsChoice;
}
QComboBox *FolderOptionsDialog::bareChoice() const
{
    return ui_->bareChoice;
}
QCheckBox *FolderOptionsDialog::headerSwitch() const
{
    return ui_->headerSwitch;
}
QCheckBox *FolderOptionsDialog::literateSwitch() const
{
    return ui_->literateSwitch;
}
QPlainTextEdit *FolderOptionsDialog::skipField() const
{
    return ui_->skipField;
}
QCheckBox *FolderOptionsDialog::gitignoreSwitch() const
{
    return ui_->gitignoreSwitch;
}
QCheckBox *FolderOptionsDialog::removeOutputsSwitch() const
{
    return ui_->removeOutputsSwitch;
}
QRadioButton *FolderOptionsDialog::projectCompilerChoice() const
{
    return ui_->projectCompiler;
}
QRadioButton *FolderOptionsDialog::defaultCompilerChoice() const
{
    return ui_->defaultCompiler;
}
QRadioButton *FolderOptionsDialog::chosenCompilerChoice() const
{
    return ui_->chosenCompiler;
}
// Setting this field's text directly does not select the chosen compiler; setChosenCompiler does
// both.
QLineEdit *FolderOptionsDialog::compilerField() const
{
    return ui_->compilerField;
}
QPushButton *FolderOptionsDialog::compilerChooseButton() const
{
    return ui_->compilerChoose;
}
// Tells why OK did not close the dialog for reasons outside the mapping table: no compiler file
// given, or save_ refused.
QLabel *FolderOptionsDialog::saveNote() const
{
    return ui_->saveNote;
}
