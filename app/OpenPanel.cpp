#include "app/OpenPanel.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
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
// be picked.
class EntryFilter : public QSortFilterProxyModel {
public:
    explicit EntryFilter(OpenPanel *panel, QObject *parent) : QSortFilterProxyModel(parent), panel_(panel) {}

    // The panel may be gone before the dialog is: from here on, nothing asks it.
    void detach() { panel_ = nullptr; }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
        if (!panel_ || !files || !index.isValid())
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

// Refuses a confirmation that names an entry the filter greys out (a name can
// still be typed into the dialog's name field), and says why instead of doing
// nothing.
class FilteredFileDialog : public QFileDialog {
public:
    FilteredFileDialog(OpenPanel *panel, QWidget *parent) : QFileDialog(parent), panel_(panel) {}

    // Makes Qt's own dialog filter its entries and gives it a line of its own
    // for the refusal, there from the start and empty, so the dialog does not
    // grow or shift when a sentence appears in it. Call once the dialog is
    // told not to be the desktop's.
    void filterEntries()
    {
        filter_ = new EntryFilter(panel_, this);
        setProxyModel(filter_);
        // The note goes in a new last row of the dialog's grid. Should a later
        // Qt lay the dialog out otherwise, a message box says why instead.
        if (auto *grid = qobject_cast<QGridLayout *>(layout())) {
            note_ = new QLabel(this);
            note_->setObjectName(QStringLiteral("refusalNote"));
            note_->setWordWrap(false);
            note_->setTextFormat(Qt::PlainText);
            note_->setMinimumHeight(note_->fontMetrics().height() + 4);
            grid->addWidget(note_, grid->rowCount(), 0, 1, grid->columnCount());
        }
        // Another entry or another folder: the sentence was about a name the
        // user has moved on from.
        connect(this, &QFileDialog::currentChanged, this, [this] { showNote(QString()); });
        connect(this, &QFileDialog::directoryEntered, this, [this] { showNote(QString()); });
    }

    // The panel may be gone before the dialog is: from here on, nothing asks it.
    void detach()
    {
        panel_ = nullptr;
        if (filter_)
            filter_->detach();
    }

    void accept() override
    {
        if (panel_ && fileMode() != QFileDialog::Directory) {
            for (const QString &file : selectedFiles()) {
                const QFileInfo info(file);
                if (!info.isDir() && !panel_->allowsURL(urlForEntry(file, false))) {
                    refuse(panel_->refusalReason(urlForEntry(file, false)));
                    return;
                }
            }
        }
        showNote(QString());
        QFileDialog::accept();
    }

private:
    void refuse(const QString &reason)
    {
        if (note_)
            showNote(reason);
        else
            QMessageBox::warning(this, windowTitle(), reason);
    }

    void showNote(const QString &text)
    {
        if (note_)
            note_->setText(text);
    }

    OpenPanel *panel_;
    EntryFilter *filter_ = nullptr;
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
    // The parent's window owns the dialog, which is what centres it on that
    // window and keeps it above it; this panel only lets it go once it is done.
    QPointer<FilteredFileDialog> dialog = new FilteredFileDialog(this, parent_);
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
    if (!desktops)
        dialog->filterEntries();
    dialog->setSidebarUrls(desktopPlaces());
    if (!directory_.isEmpty())
        dialog->setDirectory(directory_);
    if (!selectedName_.isEmpty())
        dialog->selectFile(selectedName_);

    const int result = dialog->exec();
    // Gone already when its parent went while it was open; then nothing was chosen.
    if (!dialog)
        return Cancel;
    if (result == QDialog::Accepted) {
        for (const QString &file : dialog->selectedFiles())
            urls_.append(QUrl::fromLocalFile(file));
    }
    // The caller may destroy this panel next, while the dialog waits for the
    // event loop to delete it.
    dialog->detach();
    dialog->deleteLater();
    return result == QDialog::Accepted ? OK : Cancel;
}
