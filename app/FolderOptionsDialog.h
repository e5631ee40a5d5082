#pragma once

#include "compile/FolderOptions.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class FolderOptionsDialog;
}
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTableWidgetItem;

// One watched folder's options as a form. It only shows and collects them:
// OK hands what the form says to the save it was given, and stays open with
// the save's reason when that refuses. What the Choose… button opens is
// connected by whoever builds the dialog.
class FolderOptionsDialog : public QDialog {
    Q_OBJECT
public:
    struct Start {
        // The watched folder's path, as its record keeps it.
        QString folder;
        FolderOptions options;
        // Why the folder's torvane.json could not be used; the form then
        // shows the defaults.
        std::optional<QString> problem;
        // The compiler script the user chose for this folder; empty for none.
        QString chosenCompiler;
    };
    // The compiler script is empty unless the user chose one. Returns why
    // nothing could be saved, or nothing once it was.
    using Save =
        std::function<std::optional<QString>(const FolderOptions &options, const QString &chosenCompiler)>;

    FolderOptionsDialog(const Start &start, QWidget *parent = nullptr);
    ~FolderOptionsDialog() override;

    void setSave(Save save) { save_ = std::move(save); }
    const QString &folder() const { return folder_; }

    // What the form says; the keys the file had that this version does not
    // know come along unchanged.
    FolderOptions options() const;
    QString chosenCompiler() const;
    void setChosenCompiler(const QString &script);

    // The folder as mapped: relative to root, "/"-separated and clean ("" for
    // root itself), or nothing for a folder outside root.
    static std::optional<QString> relativeFolder(const QString &root, const QString &text);
    // path with the home folder written "~".
    static QString shortened(const QString &path);

    void accept() override;

    QLabel *locationLabel() const;
    QLabel *problemLabel() const;
    QTableWidget *mappingTable() const;
    QPushButton *addMappingButton() const;
    QPushButton *removeMappingButton() const;
    QLabel *mappingNote() const;
    QComboBox *sourceMapsChoice() const;
    QComboBox *bareChoice() const;
    QCheckBox *headerSwitch() const;
    QCheckBox *literateSwitch() const;
    QPlainTextEdit *skipField() const;
    QCheckBox *gitignoreSwitch() const;
    QCheckBox *removeOutputsSwitch() const;
    QRadioButton *projectCompilerChoice() const;
    QRadioButton *defaultCompilerChoice() const;
    QRadioButton *chosenCompilerChoice() const;
    QLineEdit *compilerField() const;
    QPushButton *compilerChooseButton() const;
    QLabel *saveNote() const;

private:
    void fill(const FolderOptions &options);
    void addMapping(const QString &source, const QString &output);
    void mappingEdited(QTableWidgetItem *item);
    void showNote(QLabel *note, const QString &text);
    // Why the mappings cannot be saved as they stand; empty when they can.
    QString mappingsProblem() const;

    std::unique_ptr<Ui::FolderOptionsDialog> ui_;
    QString folder_;
    // What the file said of the compiler, kept when the user's own choice
    // stands in for it: that choice is nobody else's business.
    FolderOptions::Compiler fileCompiler_;
    QJsonObject unknown_;
    Save save_;
};
