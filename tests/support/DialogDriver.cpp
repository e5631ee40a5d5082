#include "support/DialogDriver.h"

#include "support/Waiting.h"

#include <QAbstractItemView>
#include <QApplication>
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

bool fileDialogEntryEnabled(QFileDialog *dialog, const QString &name)
{
    auto *view = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
    if (!view)
        return false;
    // The dialog lists a folder on a thread of its own; give it time.
    Qt::ItemFlags flags;
    const bool listed = waitFor(
        [&] {
            QAbstractItemModel *model = view->model();
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex index = model->index(row, 0, root);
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
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(text);
}

QStringList fileDialogListedNames(QFileDialog *dialog)
{
    QStringList names;
    auto *view = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
    if (!view)
        return names;
    QAbstractItemModel *model = view->model();
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row)
        names.append(model->index(row, 0, root).data().toString());
    return names;
}

QLineEdit *fileDialogNameField(QFileDialog *dialog)
{
    return dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
}

QString fileDialogNote(QFileDialog *dialog)
{
    auto *note = dialog->findChild<QLabel *>(QStringLiteral("refusalNote"));
    return note ? note->text() : QStringLiteral("(no note in this dialog)");
}
