#include "app/OpenPanel.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

namespace {

QUrl urlForEntry(const QString &path, bool isDirectory)
{
    // A folder is offered in directory form (a trailing "/"), as the delegate
    // tells folders from files by the URL's text alone.
    QUrl url = QUrl::fromLocalFile(path);
    if (isDirectory && !url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    return url;
}

// Greys out the entries the panel does not allow, so they are seen but cannot
// be picked.
class EntryFilter : public QSortFilterProxyModel {
public:
    explicit EntryFilter(OpenPanel *panel, QObject *parent) : QSortFilterProxyModel(parent), panel_(panel) {}

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
        if (!files || !index.isValid())
            return flags;
        const QModelIndex source = mapToSource(index);
        const QString path = files->filePath(source);
        if (!panel_->allowsURL(urlForEntry(path, files->isDir(source))))
            flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return flags;
    }

private:
    OpenPanel *panel_;
};

// Refuses a confirmation that names an entry the filter greys out: a name can
// still be typed into the dialog's line edit.
class FilteredFileDialog : public QFileDialog {
public:
    FilteredFileDialog(OpenPanel *panel, QWidget *parent) : QFileDialog(parent), panel_(panel) {}

    void accept() override
    {
        if (fileMode() != QFileDialog::Directory) {
            for (const QString &file : selectedFiles()) {
                const QFileInfo info(file);
                if (!info.isDir() && !panel_->allowsURL(urlForEntry(file, false)))
                    return;
            }
        }
        QFileDialog::accept();
    }

private:
    OpenPanel *panel_;
};

bool isApplication(const QFileInfo &info)
{
    return info.suffix() == QLatin1String("desktop") || (info.isFile() && info.isExecutable());
}

} // namespace

std::unique_ptr<OpenPanel> OpenPanel::openPanel(QWidget *parent)
{
    return std::unique_ptr<OpenPanel>(new OpenPanel(parent));
}

OpenPanel::OpenPanel(QWidget *parent) : parent_(parent)
{
}

OpenPanel::~OpenPanel()
{
    delete dialog_.data();
}

bool OpenPanel::allowsURL(const QUrl &url)
{
    const bool isDirectory = url.path().endsWith(QLatin1Char('/'));
    if (!isDirectory && !allowedFileTypes_.isEmpty()) {
        const QFileInfo info(url.toLocalFile());
        bool typeAllowed = false;
        for (const QString &type : allowedFileTypes_) {
            if (type == QLatin1String("application") ? isApplication(info) : info.suffix() == type)
                typeAllowed = true;
        }
        if (!typeAllowed)
            return false;
    }
    return !delegate_ || delegate_->shouldEnableURL(this, url);
}

int OpenPanel::runModal()
{
    urls_.clear();
    auto *dialog = new FilteredFileDialog(this, parent_);
    dialog_ = dialog;
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (canChooseDirectories_ && !canChooseFiles_) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(allowsMultipleSelection_ ? QFileDialog::ExistingFiles
                                                     : QFileDialog::ExistingFile);
    }
    dialog->setProxyModel(new EntryFilter(this, dialog));
    if (allowsMultipleSelection_) {
        // The folder mode of the dialog picks one folder; its views can pick several.
        for (const char *name : {"listView", "treeView"}) {
            if (auto *view = dialog->findChild<QAbstractItemView *>(QLatin1String(name)))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
    }

    const int result = dialog->exec();
    if (result == QDialog::Accepted) {
        for (const QString &file : dialog->selectedFiles())
            urls_.append(QUrl::fromLocalFile(file));
    }
    // Gone before this returns: its filter asks the panel, which the caller
    // may destroy next.
    dialog_ = nullptr;
    delete dialog;
    return result == QDialog::Accepted ? OK : Cancel;
}
