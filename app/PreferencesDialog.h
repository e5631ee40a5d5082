#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class PreferencesDialog;
}
class FileSystem;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class UserDefaults;

// The tool paths, the editor and the "bare" switch. Every control reads and
// writes the settings store directly, and follows changes made elsewhere (the
// choosers). What the Choose… buttons open is connected by whoever builds the
// dialog.
class PreferencesDialog : public QDialog {
    Q_OBJECT
public:
    PreferencesDialog(UserDefaults *defaults, const FileSystem *files, QWidget *parent = nullptr);
    ~PreferencesDialog() override;

    QLineEdit *nodeField() const;
    QLineEdit *coffeeField() const;
    QLineEdit *editorField() const;
    QPushButton *nodeChooseButton() const;
    QPushButton *coffeeChooseButton() const;
    QPushButton *editorChooseButton() const;
    QSpinBox *compileJobsField() const;
    QSpinBox *filesPerCompileField() const;

private:
    void bindField(QLineEdit *field, QLabel *status, const QString &key);
    void bindNumber(QSpinBox *field, const QString &key, int absent);
    void showValue(const QString &key);
    // What the note beside a path's field says; empty for none.
    QString pathWarning(const QString &key, const QString &value) const;

    std::unique_ptr<Ui::PreferencesDialog> ui_;
    UserDefaults *defaults_;
    const FileSystem *files_;
};
