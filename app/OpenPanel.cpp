#include "app/OpenPanel.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QStorageInfo>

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
// be picked, and narrows the listed folder to the names that start with what
// the user types.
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

    void narrow(const QString &folder, const QString &prefix)
    {
        if (folder == folder_ && prefix == prefix_)
            return;
        folder_ = folder;
        prefix_ = prefix;
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        if (prefix_.isEmpty())
            return true;
        auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
        // Only the listed folder's own entries are narrowed: the folders above
        // it are rows of the same model, and the view needs them to reach it.
        if (!files || files->filePath(parent) != folder_)
            return true;
        const QModelIndex entry = files->index(row, 0, parent);
        return files->fileName(entry).startsWith(prefix_, Qt::CaseInsensitive);
    }

private:
    OpenPanel *panel_;
    QString folder_;
    QString prefix_;
};

// Refuses a confirmation that names an entry the filter greys out (a name can
// still be typed into the dialog's line edit), and says why below the file
// name field instead of doing nothing.
class FilteredFileDialog : public QFileDialog {
public:
    FilteredFileDialog(OpenPanel *panel, QWidget *parent) : QFileDialog(parent), panel_(panel) {}

    // Call once the dialog's own widgets exist.
    void addRefusalNote()
    {
        auto *grid = qobject_cast<QGridLayout *>(layout());
        if (!grid)
            return;
        note_ = new QLabel(this);
        note_->setObjectName(QStringLiteral("refusalNote"));
        note_->setWordWrap(false);
        note_->setTextFormat(Qt::PlainText);
        // The line is there from the start, empty, so the dialog does not
        // grow or shift when a sentence appears in it.
        note_->setMinimumHeight(note_->fontMetrics().height() + 4);
        grid->addWidget(note_, grid->rowCount(), 0, 1, grid->columnCount());
        if (auto *name = findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            connect(name, &QLineEdit::textChanged, this, [this] { explainExistingRefusal(); });
    }

    void accept() override
    {
        if (fileMode() != QFileDialog::Directory) {
            for (const QString &file : selectedFiles()) {
                const QFileInfo info(file);
                if (!info.isDir() && !panel_->allowsURL(urlForEntry(file, false))) {
                    showNote(panel_->refusalReason(urlForEntry(file, false)));
                    return;
                }
            }
        }
        QFileDialog::accept();
    }

private:
    // While typing, only a name that is there and refused is worth a word: a
    // half-typed name is refused by the dialog itself (its Open stays off).
    void explainExistingRefusal()
    {
        QString reason;
        if (fileMode() != QFileDialog::Directory) {
            for (const QString &file : selectedFiles()) {
                const QFileInfo info(file);
                if (info.isFile()) {
                    reason = panel_->refusalReason(urlForEntry(file, false));
                    if (!reason.isEmpty())
                        break;
                }
            }
        }
        showNote(reason);
    }

    void showNote(const QString &text)
    {
        if (note_)
            note_->setText(text);
    }

    OpenPanel *panel_;
    QLabel *note_ = nullptr;
};

bool isApplication(const QFileInfo &info)
{
    return info.suffix() == QLatin1String("desktop") || (info.isFile() && info.isExecutable());
}

} // namespace

QList<QUrl> OpenPanel::desktopPlaces()
{
    QList<QUrl> places;
    auto add = [&places](const QString &folder) {
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return;
        const QUrl url = QUrl::fromLocalFile(QDir::cleanPath(folder));
        if (!places.contains(url))
            places.append(url);
    };
    add(QDir::homePath());
    for (const QStandardPaths::StandardLocation location :
         {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
          QStandardPaths::DownloadLocation})
        add(QStandardPaths::writableLocation(location));
    // The file manager's bookmarks: one URL a line, optionally followed by a
    // label. Only local folders can be listed here.
    for (const QString &file : {QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                    QStringLiteral("/gtk-3.0/bookmarks"),
                                QDir::homePath() + QStringLiteral("/.gtk-bookmarks")}) {
        QFile bookmarks(file);
        if (!bookmarks.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        while (!bookmarks.atEnd()) {
            const QString line = QString::fromUtf8(bookmarks.readLine()).trimmed();
            const QUrl url(line.section(QLatin1Char(' '), 0, 0));
            if (url.isLocalFile())
                add(url.toLocalFile());
        }
    }
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        const QString root = volume.rootPath();
        if (volume.isValid() && volume.isReady() &&
            (root.startsWith(QLatin1String("/media/")) || root.startsWith(QLatin1String("/run/media/")) ||
             root.startsWith(QLatin1String("/mnt/"))))
            add(root);
    }
    add(QDir::rootPath());
    return places;
}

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

bool OpenPanel::typeAllows(const QUrl &url) const
{
    const bool isDirectory = url.path().endsWith(QLatin1Char('/'));
    if (isDirectory || allowedFileTypes_.isEmpty())
        return true;
    const QFileInfo info(url.toLocalFile());
    for (const QString &type : allowedFileTypes_) {
        if (type == QLatin1String("application") ? isApplication(info) : info.suffix() == type)
            return true;
    }
    return false;
}

bool OpenPanel::allowsURL(const QUrl &url)
{
    return typeAllows(url) && (!delegate_ || delegate_->shouldEnableURL(this, url));
}

QString OpenPanel::refusalReason(const QUrl &url)
{
    if (!typeAllows(url)) {
        QStringList kinds;
        for (const QString &type : allowedFileTypes_) {
            kinds.append(type == QLatin1String("application")
                             ? QStringLiteral("an application (a desktop entry or an executable file)")
                             : QStringLiteral("a .%1 file").arg(type));
        }
        return QStringLiteral("Only %1 can be chosen here.").arg(kinds.join(QStringLiteral(" or ")));
    }
    if (delegate_ && !delegate_->shouldEnableURL(this, url)) {
        const QString reason = delegate_->refusalReason(this, url);
        return reason.isEmpty() ? QStringLiteral("%1 cannot be chosen here.").arg(url.fileName()) : reason;
    }
    return QString();
}

int OpenPanel::runModal()
{
    urls_.clear();
    auto *dialog = new FilteredFileDialog(this, parent_);
    dialog_ = dialog;
    const bool filtered = delegate_ || !allowedFileTypes_.isEmpty();
    const bool desktops = usesDesktopChooser_ && !filtered;
    dialog->setOption(QFileDialog::DontUseNativeDialog, !desktops);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!title_.isEmpty())
        dialog->setWindowTitle(title_);
    if (canChooseDirectories_ && !canChooseFiles_) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(allowsMultipleSelection_ ? QFileDialog::ExistingFiles
                                                     : QFileDialog::ExistingFile);
    }
    // Qt's own dialog builds its widgets only when the desktop's chooser is
    // not taken, so each step below finds its widget or has nothing to do.
    EntryFilter *filter = nullptr;
    if (!desktops) {
        filter = new EntryFilter(this, dialog);
        dialog->setProxyModel(filter);
        dialog->addRefusalNote();
    }
    dialog->setSidebarUrls(desktopPlaces());
    if (allowsMultipleSelection_) {
        // The folder mode of the dialog picks one folder; its views can pick several.
        for (const char *name : {"listView", "treeView"}) {
            if (auto *view = dialog->findChild<QAbstractItemView *>(QLatin1String(name)))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
    }
    if (auto *name = filter ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr) {
        // Only what the user types narrows the list: the dialog also fills the
        // field itself when an entry is clicked, and that must not hide the rest.
        QObject::connect(name, &QLineEdit::textEdited, filter, [dialog, filter](const QString &text) {
            const bool isName = !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('"'));
            filter->narrow(dialog->directory().absolutePath(), isName ? text : QString());
        });
        QObject::connect(dialog, &QFileDialog::directoryEntered, filter,
                         [filter](const QString &) { filter->narrow(QString(), QString()); });
    }
    if (!directory_.isEmpty())
        dialog->setDirectory(directory_);
    if (!selectedName_.isEmpty()) {
        dialog->selectFile(selectedName_);
        // The folder is listed after the dialog shows; the chosen entry is
        // brought into view once it is there, not left among a thousand others.
        if (auto *files = filter ? dialog->findChild<QFileSystemModel *>() : nullptr) {
            const QString chosen = QDir(directory_).filePath(selectedName_);
            QObject::connect(
                files, &QFileSystemModel::directoryLoaded, dialog, [dialog, files, filter, chosen] {
                    const QModelIndex entry = filter->mapFromSource(files->index(chosen));
                    for (const char *name : {"listView", "treeView"}) {
                        if (auto *view = dialog->findChild<QAbstractItemView *>(QLatin1String(name)))
                            view->scrollTo(entry, QAbstractItemView::PositionAtCenter);
                    }
                });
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
