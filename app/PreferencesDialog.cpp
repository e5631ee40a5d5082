#include "app/PreferencesDialog.h"

#include "ui_PreferencesDialog.h"

#include "compile/ProjectCompiler.h"
#include "compile/Watcher.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/files/FileSystem.h"
#include "platform/store/UserDefaults.h"

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QSpinBox>

#include <cmath>

PreferencesDialog::PreferencesDialog(UserDefaults *defaults, const FileSystem *files, QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PreferencesDialog>()), defaults_(defaults), files_(files)
{
    ui_->setupUi(this);
    bindField(ui_->nodeField, ui_->nodeStatus, DefaultsKey::node);
    bindField(ui_->coffeeField, ui_->coffeeStatus, DefaultsKey::coffee);
    bindField(ui_->editorField, ui_->editorStatus, DefaultsKey::editor);

    bindNumber(ui_->compileJobsField, DefaultsKey::compileJobs, 0);
    bindNumber(ui_->filesPerCompileField, DefaultsKey::filesPerCompile, Watcher::defaultFilesPerCompile);

    ui_->bareSwitch->setChecked(defaults_->boolForKey(DefaultsKey::bare));
    connect(ui_->bareSwitch, &QCheckBox::toggled, this,
            [this](bool on) { defaults_->setBool(DefaultsKey::bare, on); });
    bindSwitch(ui_->notifySuccessesSwitch, DefaultsKey::notifySuccesses);
    bindSwitch(ui_->notifyFailuresSwitch, DefaultsKey::notifyFailures);
    bindSwitch(ui_->beepOnFailureSwitch, DefaultsKey::beepOnFailure);
    bindWait();

    ui_->autostartStatus->hide();
    showAutostart();
    connect(ui_->autostartSwitch, &QCheckBox::toggled, this, &PreferencesDialog::setAutostart);

    // Enter in a field only ends the edit: no button of the dialog is a default
    // one, so it neither opens a chooser nor closes the dialog.
    for (QAbstractButton *button : ui_->buttons->buttons()) {
        if (auto *push = qobject_cast<QPushButton *>(button))
            push->setAutoDefault(false);
    }
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    // Esc closes a dialog already; Ctrl+W closes it as it closes other windows.
    auto *closeAction = new QAction(tr("Close"), this);
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeAction, &QAction::triggered, this, &QDialog::hide);
    addAction(closeAction);
    connect(defaults_, &UserDefaults::valueChanged, this, &PreferencesDialog::showValue);
}

PreferencesDialog::~PreferencesDialog()
{
    // A field that has the focus finishes its edit as the dialog hides. Hidden
    // here, while the dialog is still whole, that edit is stored; hidden by
    // QDialog's destructor, it would reach a dialog that is half gone.
    hide();
}

QLineEdit *PreferencesDialog::nodeField() const
{
    return ui_->nodeField;
}
QLineEdit *PreferencesDialog::coffeeField() const
{
    return ui_->coffeeField;
}
QLineEdit *PreferencesDialog::editorField() const
{
    return ui_->editorField;
}
QPushButton *PreferencesDialog::nodeChooseButton() const
{
    return ui_->nodeChoose;
}
QPushButton *PreferencesDialog::coffeeChooseButton() const
{
    return ui_->coffeeChoose;
}
QPushButton *PreferencesDialog::editorChooseButton() const
{
    return ui_->editorChoose;
}
QSpinBox *PreferencesDialog::compileJobsField() const
{
    return ui_->compileJobsField;
}
QSpinBox *PreferencesDialog::filesPerCompileField() const
{
    return ui_->filesPerCompileField;
}
QDoubleSpinBox *PreferencesDialog::waitAfterChangeField() const
{
    return ui_->waitAfterChangeField;
}
QCheckBox *PreferencesDialog::autostartSwitch() const
{
    return ui_->autostartSwitch;
}
QLabel *PreferencesDialog::autostartStatus() const
{
    return ui_->autostartStatus;
}

bool PreferencesDialog::switchValue(const UserDefaults &defaults, const QString &key)
{
    return defaults.objectForKey(key).isValid() ? defaults.boolForKey(key) : true;
}

double PreferencesDialog::waitAfterChange(const UserDefaults &defaults)
{
    bool ok = false;
    const double seconds =
        defaults.stringForKey(DefaultsKey::waitAfterChange).value_or(QString()).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0.05 || seconds > 5)
        return defaultWaitAfterChange;
    return seconds;
}

void PreferencesDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    showAutostart();
}

void PreferencesDialog::showAutostart()
{
    const QSignalBlocker block(ui_->autostartSwitch);
    ui_->autostartSwitch->setChecked(AutostartEntry::isEnabled());
}

void PreferencesDialog::setAutostart(bool on)
{
    if (const std::optional<QString> problem = AutostartEntry::setEnabled(on)) {
        ui_->autostartStatus->setText(tr("⚠ %1").arg(*problem));
        ui_->autostartStatus->show();
        // A wrapped sentence asks for its height only at the width it gets;
        // the dialog grows to show all of it.
        layout()->activate();
        const int needed =
            layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
        if (needed > height())
            resize(width(), needed);
        // The switch tells how the next login goes, so it shows what is
        // really there, not what was asked for.
        showAutostart();
        return;
    }
    ui_->autostartStatus->hide();
}

void PreferencesDialog::bindSwitch(QCheckBox *field, const QString &key)
{
    field->setProperty("settingsKey", key);
    field->setChecked(switchValue(*defaults_, key));
    connect(field, &QCheckBox::toggled, this, [this, key](bool on) {
        if (!defaults_->objectForKey(key).isValid() || defaults_->boolForKey(key) != on)
            defaults_->setBool(key, on);
    });
}

void PreferencesDialog::bindWait()
{
    QDoubleSpinBox *field = ui_->waitAfterChangeField;
    field->setKeyboardTracking(false);
    {
        const QSignalBlocker block(field);
        field->setValue(waitAfterChange(*defaults_));
    }
    connect(field, &QDoubleSpinBox::valueChanged, this, [this](double seconds) {
        // The field shows two decimals; what is stored is the number shown,
        // as a person would write it ("0.5", not "0.500000001").
        const QString text = QString::number(std::round(seconds * 100) / 100, 'g', 6);
        if (defaults_->stringForKey(DefaultsKey::waitAfterChange) != text)
            defaults_->setString(DefaultsKey::waitAfterChange, text);
    });
}

void PreferencesDialog::bindField(QLineEdit *field, QLabel *status, const QString &key)
{
    field->setProperty("settingsKey", key);
    field->setText(defaults_->stringForKey(key).value_or(QString()));
    auto updateStatus = [this, field, status, key] {
        const QString warning = pathWarning(key, field->text());
        if (!warning.isEmpty())
            status->setText(warning);
        status->setVisible(!warning.isEmpty());
    };
    // The note's place is kept, at its full size, while it is hidden, so
    // nothing moves under the pointer as it comes and goes with each keystroke.
    status->setText(tr("⚠ Nothing is there: check the path."));
    QSizePolicy keepPlace = status->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    status->setSizePolicy(keepPlace);
    updateStatus();
    connect(field, &QLineEdit::textChanged, this, updateStatus);
    connect(field, &QLineEdit::editingFinished, this, [this, field, key] {
        const QString value = field->text();
        if (value == defaults_->stringForKey(key).value_or(QString()))
            return;
        if (value.isEmpty())
            defaults_->removeObjectForKey(key);
        else
            defaults_->setString(key, value);
    });
}

QString PreferencesDialog::pathWarning(const QString &key, const QString &value) const
{
    // An editor may be a bare name looked up elsewhere; only a path can be
    // seen to be missing.
    const bool isPath = key != DefaultsKey::editor || value.contains(QLatin1Char('/'));
    if (value.isEmpty() || !isPath)
        return {};
    if (!files_->exists(QFile::encodeName(value)))
        return tr("⚠ Nothing is there: check the path.");
    // The compiler is bin/coffee of its package; any other file Node would
    // run as a script and fail on, for every source.
    if (key == DefaultsKey::coffee && !ProjectCompiler::ofScript(QFile::encodeName(value)))
        return tr("⚠ This does not look like the CoffeeScript compiler: choose bin/coffee of its package.");
    return {};
}

void PreferencesDialog::bindNumber(QSpinBox *field, const QString &key, int absent)
{
    field->setProperty("settingsKey", key);
    field->setProperty("absentValue", absent);
    // Written once the value is settled, not at every keystroke of a number
    // being typed.
    field->setKeyboardTracking(false);
    const QSignalBlocker block(field);
    field->setValue(int(defaults_->integerForKey(key).value_or(absent)));
    connect(field, &QSpinBox::valueChanged, this, [this, key](int value) {
        if (defaults_->integerForKey(key) != value)
            defaults_->setInteger(key, value);
    });
}

void PreferencesDialog::showValue(const QString &key)
{
    for (QSpinBox *field : {ui_->compileJobsField, ui_->filesPerCompileField}) {
        if (field->property("settingsKey").toString() == key) {
            const QSignalBlocker block(field);
            field->setValue(
                int(defaults_->integerForKey(key).value_or(field->property("absentValue").toInt())));
            return;
        }
    }
    if (key == DefaultsKey::bare) {
        const QSignalBlocker block(ui_->bareSwitch);
        ui_->bareSwitch->setChecked(defaults_->boolForKey(DefaultsKey::bare));
        return;
    }
    for (QCheckBox *field :
         {ui_->notifySuccessesSwitch, ui_->notifyFailuresSwitch, ui_->beepOnFailureSwitch}) {
        if (field->property("settingsKey").toString() == key) {
            const QSignalBlocker block(field);
            field->setChecked(switchValue(*defaults_, key));
            return;
        }
    }
    if (key == DefaultsKey::waitAfterChange) {
        const QSignalBlocker block(ui_->waitAfterChangeField);
        ui_->waitAfterChangeField->setValue(waitAfterChange(*defaults_));
        return;
    }
    for (QLineEdit *field : {ui_->nodeField, ui_->coffeeField, ui_->editorField}) {
        if (field->property("settingsKey").toString() == key)
            field->setText(defaults_->stringForKey(key).value_or(QString()));
    }
}
