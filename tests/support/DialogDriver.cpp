#include "support/DialogDriver.h"

#include "support/Waiting.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace {

template <typename Dialog> QObject *whenModalOpens(std::function<void(Dialog *)> act)
{
    auto *poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start();
    return poll;
}

} // namespace

QObject *whenFileDialogOpens(std::function<void(QFileDialog *)> act)
{
    return whenModalOpens<QFileDialog>(std::move(act));
}

QObject *whenMessageBoxOpens(std::function<void(QMessageBox *)> act)
{
    return whenModalOpens<QMessageBox>(std::move(act));
}

namespace {

// The rows the dialog lists in its current folder, as its views see them: the
// entries of the filter the chooser gave it. Invalid without a filter.
QModelIndex listedFolder(QFileDialog *dialog, QAbstractItemModel **model)
{
    auto *filter = dialog->proxyModel();
    auto *files = qobject_cast<QFileSystemModel *>(filter ? filter->sourceModel() : nullptr);
    *model = filter;
    if (!files)
        return {};
    return filter->mapFromSource(files->index(dialog->directory().absolutePath()));
}

} // namespace

bool fileDialogEntryEnabled(QFileDialog *dialog, const QString &name)
{
    // The dialog lists a folder on a thread of its own; give it time.
    Qt::ItemFlags flags;
    const bool listed = waitFor(
        [&] {
            QAbstractItemModel *model = nullptr;
            const QModelIndex folder = listedFolder(dialog, &model);
            if (!folder.isValid())
                return false;
            for (int row = 0; row < model->rowCount(folder); ++row) {
                const QModelIndex index = model->index(row, 0, folder);
                if (index.data().toString() == name) {
                    flags = index.flags();
                    return true;
                }
            }
            return false;
        },
        10000);
    return listed && flags.testFlag(Qt::ItemIsEnabled) && flags.testFlag(Qt::ItemIsSelectable);
}

void typeIntoFileDialog(QFileDialog *dialog, const QString &text)
{
    // What a user types: the dialog ignores selectFile() while its name field
    // has the focus, as it has in an open dialog.
    if (QLineEdit *name = fileDialogNameField(dialog))
        name->setText(text);
}

QLineEdit *fileDialogNameField(QFileDialog *dialog)
{
    // The field that has the focus when the dialog opens, where the user's
    // keys go.
    return qobject_cast<QLineEdit *>(dialog->focusWidget());
}

QString fileDialogNote(QFileDialog *dialog)
{
    auto *note = dialog->findChild<QLabel *>(QStringLiteral("refusalNote"));
    return note ? note->text() : QStringLiteral("(no note in this dialog)");
}
