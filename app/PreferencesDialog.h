#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class PreferencesDialog;
}
class FileSystem;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class UserDefaults;

// The tool paths, the editor, the "bare" switch, the notifications, starting
// at login and the advanced numbers. Every control reads and writes the
// settings store directly (the login switch, the autostart entry), and follows
// changes made elsewhere (the choosers, a hand edit). What the Choose… buttons
// open is connected by whoever builds the dialog.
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
    QDoubleSpinBox *waitAfterChangeField() const;
    QCheckBox *autostartSwitch() const;
    // Why the last change of the login switch did not take; hidden when it did.
    QLabel *autostartStatus() const;

    // A setting read as a switch that is on unless it was turned off.
    static bool switchValue(const UserDefaults &defaults, const QString &key);
    // The seconds "waitAfterChange" holds, or its default when it holds none
    // or something that is no number in range.
    static double waitAfterChange(const UserDefaults &defaults);
    static constexpr double defaultWaitAfterChange = 0.5;

protected:
    // The login entry may have been added or removed outside while hidden.
    void showEvent(QShowEvent *event) override;

private:
    void bindField(QLineEdit *field, QLabel *status, const QString &key);
    void bindNumber(QSpinBox *field, const QString &key, int absent);
    void bindSwitch(QCheckBox *field, const QString &key);
    void bindWait();
    void showAutostart();
    void setAutostart(bool on);
    void showValue(const QString &key);
    // What the note beside a path's field says; empty for none.
    QString pathWarning(const QString &key, const QString &value) const;

    std::unique_ptr<Ui::PreferencesDialog> ui_;
    UserDefaults *defaults_;
    const FileSystem *files_;
};
