#include "app/TorvaneAppDelegate.h"

#include "app/LargeFolders.h"
#include "app/MainWindow.h"
#include "app/StoredFolderList.h"
#include "app/ToolDiscovery.h"
#include "app/WatcherListController.h"
#include "app/WatcherListModel.h"
#include "compile/Watcher.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ProblemReporter.h"
#include "platform/desktop/Workspace.h"
#include "platform/files/FileSystem.h"
#include "platform/files/NativePath.h"
#include "platform/report/Report.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "platform/store/UserDefaults.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {
const QString fileURLList = QStringLiteral("text/uri-list");

} // namespace

TorvaneAppDelegate::TorvaneAppDelegate(const Services &services, Workspace *workspace,
                                       EventSourceFactory makeEventSource, QObject *parent)
    : QObject(parent), services_(services), workspace_(workspace),
      makeEventSource_(std::move(makeEventSource)), pauses_(services),
      folderOptions_(
          services, [this](const QString &folder) { return recordAt(folder); },
          [this](OpenPanel &panel) { return runChooser(panel); })
{
    requireComplete(services_, "The controller");
    if (services_.compilers)
        services_.compilers->setQuestion(this);
}

TorvaneAppDelegate::~TorvaneAppDelegate()
{
    if (services_.compilers)
        services_.compilers->setQuestion(nullptr);
    for (const QPointer<QMessageBox> &question : std::as_const(compilerQuestions_))
        delete question.data();
    // A count ends within its deadline; its folders are not added any more.
    for (QThread *count : std::as_const(counts_)) {
        count->wait();
        delete count;
    }
}

void TorvaneAppDelegate::applicationDidFinishLaunching()
{
    // Restoring compiles at once and reports through the notifier, so the
    // application is registered with it first.
    services_.notifier->registerApplication(QString());
    // Before the restore compiles: a first start must not report a missing
    // tool for every source when PATH has it.
    ToolDiscovery::fillFromPath(*services_.defaults, *services_.reports);

    events_ = makeEventSource_();
    events_->setHandler(this);
    // The wait after a change: read now, and applied again whenever it changes.
    const auto applyWait = [this] {
        bool ok = false;
        const double stored =
            services_.defaults->objectForKey(DefaultsKey::waitAfterChange).toString().toDouble(&ok);
        // Anything unreadable counts as absent.
        events_->setLatency(ok && std::isfinite(stored) ? std::clamp(stored, 0.05, 5.0) : 0.5);
    };
    applyWait();
    connect(services_.defaults, &UserDefaults::valueChanged, this, [applyWait](const QString &key) {
        if (key == DefaultsKey::waitAfterChange)
            applyWait();
    });
    paths_->contentModel()->setStateLookup([this](const QString &path) { return events_->watchState(path); });

    const QVariant stored = services_.defaults->objectForKey(DefaultsKey::watchers);
    if (stored.isValid()) {
        paths_->addObjects(StoredFolderList(services_).restore(stored));
        watch();
    }

    connect(services_.defaults, &UserDefaults::valueChanged, this, &TorvaneAppDelegate::settingChanged);
    validateFolderActions();

    if (table_) {
        table_->registerForDraggedTypes({fileURLList});
        table_->setDropDataSource(this);
        table_->setDoubleAction([this](QObject *sender) { doubleClicked(sender); });
    }
}

void TorvaneAppDelegate::save()
{
    const QList<Watcher *> records = paths_->content();
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject({records.begin(), records.end()});
    services_.defaults->setData(DefaultsKey::watchers, data);
    if (!services_.defaults->synchronize()) {
        // The list in the window is still right, but a list that never reaches
        // the disk is gone at the next start: the user has to know.
        const QString location = services_.defaults->storageLocation();
        services_.reporter->report(
            QStringLiteral("Could not save the folder list%1. Check that the folder is writable and the "
                           "disk has room; the list is saved again with its next change.")
                .arg(location.isEmpty() ? QString() : QStringLiteral(" to ") + location));
    }
}

void TorvaneAppDelegate::watch()
{
    // What is pending is delivered against the list as it was; whatever
    // arrives meanwhile (a compile's wait) stays with the source and is
    // delivered against the new list. The source keeps the watches of every
    // folder that stays listed, so a list edit neither re-arms a large tree
    // nor leaves a gap in which a save goes unseen.
    events_->flushPending();
    const QList<Watcher *> records = paths_->content();
    QStringList folders;
    folders.reserve(records.size());
    for (Watcher *record : records) {
        folders.append(record->path());
        // The watches leave alone what the scans do, before they are armed.
        events_->setSkipped(record->path(), record->skippedFolders());
        record->setSkipObserver(
            [this, record] { events_->setSkipped(record->path(), record->skippedFolders()); });
    }
    if (events_->update(folders))
        services_.console->log(QStringLiteral("started: ") + events_->describe());
    paths_->contentModel()->statesChanged();
}

void TorvaneAppDelegate::handleFolderEvent(FolderEventSource *, const QString &path)
{
    for (Watcher *record : recordsConcerning(path)) {
        if (scannedInBatch_.contains(record))
            continue;
        scannedInBatch_.insert(record);
        // Walks the tree now and compiles from the event loop; a record whose
        // scan runs scans once more when it is over.
        record->compileModifiedFiles();
    }
}

void TorvaneAppDelegate::folderEventBatchEnded(FolderEventSource *)
{
    scannedInBatch_.clear();
    // A folder that came or went, or a limit reached, shows in a batch.
    paths_->contentModel()->statesChanged();
}

QList<Watcher *> TorvaneAppDelegate::recordsConcerning(const QString &path)
{
    const QList<Watcher *> records = paths_->content();
    if (records != indexedList_) {
        indexedList_ = records;
        recordsByPath_.clear();
        for (qsizetype i = 0; i < records.size(); ++i)
            recordsByPath_[records[i]->path().normalized(QString::NormalizationForm_C)].append(i);
    }
    // The same folder may be written in composed or decomposed Unicode; both
    // name it. Letter case still counts.
    QString folder = path.normalized(QString::NormalizationForm_C);
    QList<qsizetype> positions;
    for (;;) {
        // The root folder is "/" in the list; its own events name it "".
        const auto found = recordsByPath_.constFind(folder.isEmpty() ? QStringLiteral("/") : folder);
        if (found != recordsByPath_.cend())
            positions.append(found.value());
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || folder.isEmpty())
            break;
        folder.truncate(slash);
    }
    std::sort(positions.begin(), positions.end());
    QList<Watcher *> concerned;
    concerned.reserve(positions.size());
    for (qsizetype position : positions)
        concerned.append(records[position]);
    return concerned;
}

Watcher *TorvaneAppDelegate::recordAt(const QString &folder) const
{
    const QList<Watcher *> records = paths_->content();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const Watcher *record) { return record->path() == folder; });
    return found == records.end() ? nullptr : *found;
}

int TorvaneAppDelegate::runChooser(OpenPanel &panel)
{
    // Changes wait while a chooser is open, and are handed over once it
    // closes; the compiles already running go on meanwhile.
    FolderEventSource *events = events_.get();
    if (events)
        events->pause();
    const int answer = panel.runModal();
    if (events)
        events->resume();
    return answer;
}

void TorvaneAppDelegate::addFolder(QObject *)
{
    std::unique_ptr<OpenPanel> panel = OpenPanel::openPanel(window_);
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(true);
    panel->setDirectory(folderChooserStart());
    // Nothing is filtered here, so the desktop's own chooser, with its places
    // and recent folders, can serve.
    panel->setUsesDesktopChooser(true);
    panel->setTitle(QStringLiteral("Choose a folder to watch"));
    if (runChooser(*panel) != OpenPanel::OK)
        return;
    const QList<QUrl> urls = panel->URLs();
    QStringList folders;
    for (const QUrl &url : urls)
        folders.append(url.toLocalFile());
    if (folders.isEmpty())
        return;
    // Counting the sources of a home folder takes a while: it runs on a
    // thread of its own, and the window goes on meanwhile.
    auto large = std::make_shared<QStringList>();
    QThread *count = QThread::create([folders, large] { *large = LargeFolders::among(folders); });
    counts_.insert(count);
    connect(count, &QThread::finished, this, [this, count, urls, folders, large] {
        counts_.remove(count);
        count->deleteLater();
        if (!LargeFolders::confirm(*large, window_))
            return;
        for (const QUrl &url : urls)
            paths_->addObject(Watcher::initWithURL(url, services_));
        services_.defaults->setString(DefaultsKey::lastAddedFolder, folders.last());
        save();
        watch();
    });
    count->start();
}

QString TorvaneAppDelegate::folderChooserStart() const
{
    const std::optional<QString> last = services_.defaults->stringForKey(DefaultsKey::lastAddedFolder);
    if (last && QFileInfo(*last).isAbsolute()) {
        // The folder beside the last one is where the next project usually is;
        // a parent that has gone gives way to the nearest one still there.
        QString folder = QFileInfo(*last).path();
        while (!QFileInfo(folder).isDir() && folder != QFileInfo(folder).path())
            folder = QFileInfo(folder).path();
        if (QFileInfo(folder).isDir())
            return folder;
    }
    const QDir home = QDir::home();
    for (const char *name : {"projects", "Projects", "src", "code", "Code", "dev", "work"}) {
        if (home.exists(QLatin1String(name)) && QFileInfo(home.filePath(QLatin1String(name))).isDir())
            return home.filePath(QLatin1String(name));
    }
    return home.path();
}

void TorvaneAppDelegate::askToRunOwnCompiler(const QString &folder, const QString &package,
                                             const QString &version)
{
    const QString shownFolder = NativePath::readable(folder);
    auto *question = new QMessageBox(QMessageBox::Question, QStringLiteral("Torvane"),
                                     QStringLiteral("Compile %1 with its own compiler?").arg(shownFolder),
                                     QMessageBox::NoButton, window_);
    question->setObjectName(QStringLiteral("projectCompilerQuestion"));
    question->setProperty("folder", folder);
    question->setInformativeText(
        QStringLiteral("The folder holds the package %1 %2 in node_modules. Using it runs code that came "
                       "with the folder, from %3. Until you allow it, the default compiler (Preferences) "
                       "compiles the folder.")
            .arg(package, version.isEmpty() ? QStringLiteral("(no version given)") : version, shownFolder));
    QPushButton *own =
        question->addButton(QStringLiteral("Use the Project's Compiler"), QMessageBox::AcceptRole);
    QPushButton *standard =
        question->addButton(QStringLiteral("Use the Default Compiler"), QMessageBox::RejectRole);
    question->setDefaultButton(standard);
    question->setEscapeButton(standard);
    question->setAttribute(Qt::WA_DeleteOnClose);
    // Compiles of this folder and the others go on while it is open.
    question->setWindowModality(Qt::NonModal);
    connect(question, &QMessageBox::buttonClicked, this,
            [this, folder, own](QAbstractButton *clicked) { answerOwnCompiler(folder, clicked == own); });
    compilerQuestions_.removeAll(nullptr);
    compilerQuestions_.append(question);
    question->show();
}

void TorvaneAppDelegate::answerOwnCompiler(const QString &folder, bool mayRun)
{
    services_.compilers->answer(folder, mayRun);
    if (!mayRun)
        return;
    // What the default compiler wrote is compiled again by the one the
    // project pinned, whose output differs.
    for (Watcher *record : paths_->content()) {
        if (record->path() == folder)
            record->compileAll();
    }
}

void TorvaneAppDelegate::deleteFolder(QObject *)
{
    paths_->removeObjects(paths_->selectedObjects());
    pauses_.forgetUnlisted(paths_->content());
    save();
    watch();
}

void TorvaneAppDelegate::editFolder(QObject *)
{
    const std::optional<QString> editor = services_.defaults->stringForKey(DefaultsKey::editor);
    for (const Watcher *record : paths_->selectedObjects())
        workspace_->openFile(record->path(), editor);
}

void TorvaneAppDelegate::openSource(const QString &path, const std::optional<SourcePosition> &position)
{
    workspace_->openFileAt(path, position, services_.defaults->stringForKey(DefaultsKey::editor));
}

void TorvaneAppDelegate::doubleClicked(QObject *sender)
{
    editFolder(sender);
}

std::optional<QStringList> TorvaneAppDelegate::droppedPaths(const QMimeData *info)
{
    if (!info || !info->hasFormat(fileURLList))
        return std::nullopt;
    QStringList paths;
    for (const QUrl &url : info->urls()) {
        // A file manager names a folder that is not UTF-8 by its bytes'
        // percent escapes; QUrl::toLocalFile would put U+FFFD in their place.
        if (url.isLocalFile())
            paths.append(NativePath::ofFileUrl(url));
    }
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

bool TorvaneAppDelegate::isFolder(const QString &path) const
{
    return services_.files->isDirectory(NativePath::toBytes(path));
}

Qt::DropAction TorvaneAppDelegate::validateDrop(QTableView *, const QMimeData *info, int,
                                                DropOperation operation)
{
    if (operation == DropOperation::On)
        return Qt::IgnoreAction;
    const std::optional<QStringList> paths = droppedPaths(info);
    if (!paths)
        return Qt::IgnoreAction;
    int folders = 0;
    for (const QString &path : *paths) {
        if (isFolder(path))
            ++folders;
    }
    return folders >= 1 ? Qt::CopyAction : Qt::IgnoreAction;
}

bool TorvaneAppDelegate::acceptDrop(QTableView *, const QMimeData *info, int row, DropOperation)
{
    const std::optional<QStringList> paths = droppedPaths(info);
    if (!paths)
        return false;
    int position = row;
    int inserted = 0;
    for (const QString &path : *paths) {
        if (!isFolder(path))
            continue;
        paths_->insertObjectAtArrangedObjectIndex(Watcher::initWithURL(NativePath::fileUrl(path), services_),
                                                  position);
        ++position;
        ++inserted;
    }
    if (inserted == 0)
        return false;
    save();
    watch();
    return true;
}

void TorvaneAppDelegate::startChooserAt(OpenPanel &panel, const std::optional<QString> &value,
                                        const QString &program)
{
    QString path = value.value_or(QString());
    if (!path.isEmpty() && !QFileInfo(path).isAbsolute())
        path = ToolDiscovery::onPath(path);
    if (path.isEmpty() && !program.isEmpty())
        path = ToolDiscovery::onPath(program);
    if (path.isEmpty())
        return;
    // The path as written, links and all: "/usr/bin" is where the user looks
    // for node, not the folder its link ends in.
    const QFileInfo info(path);
    if (info.isFile()) {
        panel.setDirectory(info.absolutePath());
        panel.setSelectedName(info.fileName());
        return;
    }
    QString folder = info.absoluteFilePath();
    while (!QFileInfo(folder).isDir() && folder != QFileInfo(folder).path())
        folder = QFileInfo(folder).path();
    panel.setDirectory(folder);
}

void TorvaneAppDelegate::runToolChooser(bool forNode)
{
    const QString &key = forNode ? DefaultsKey::node : DefaultsKey::coffee;
    std::unique_ptr<OpenPanel> panel = OpenPanel::openPanel(window_);
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    panel->setDelegate(this);
    panel->setTitle(forNode ? QStringLiteral("Choose the Node executable")
                            : QStringLiteral("Choose the CoffeeScript compiler"));
    startChooserAt(*panel, services_.defaults->stringForKey(key), key);
    browseNode_ = forNode;
    if (runChooser(*panel) == OpenPanel::OK)
        services_.defaults->setString(key, panel->URL().toLocalFile());
    panel->setDelegate(nullptr);
}

void TorvaneAppDelegate::browseNode(QObject *)
{
    runToolChooser(true);
}

void TorvaneAppDelegate::browseCoffee(QObject *)
{
    runToolChooser(false);
}

void TorvaneAppDelegate::browseEditor(QObject *)
{
    std::unique_ptr<OpenPanel> panel = OpenPanel::openPanel(window_);
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    panel->setAllowedFileTypes({QStringLiteral("application")});
    panel->setTitle(QStringLiteral("Choose an editor"));
    const std::optional<QString> editor = services_.defaults->stringForKey(DefaultsKey::editor);
    if (editor && !editor->isEmpty()) {
        startChooserAt(*panel, editor, QString());
    } else {
        // With no editor yet, the desktop entries installed for everyone are
        // where most editors are found.
        const QStringList entries = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
        for (auto folder = entries.crbegin(); folder != entries.crend(); ++folder) {
            if (QFileInfo(*folder).isDir()) {
                panel->setDirectory(*folder);
                break;
            }
        }
    }
    if (runChooser(*panel) == OpenPanel::OK)
        services_.defaults->setString(DefaultsKey::editor, panel->URL().toLocalFile());
}

bool TorvaneAppDelegate::shouldEnableURL(OpenPanel *, const QUrl &url)
{
    if (url.path().endsWith(QLatin1Char('/')))
        return true;
    return url.fileName() == (browseNode_ ? DefaultsKey::node : DefaultsKey::coffee);
}

QString TorvaneAppDelegate::refusalReason(OpenPanel *, const QUrl &)
{
    return browseNode_ ? QStringLiteral("Only a file named \"node\" can be chosen here: the Node executable.")
                       : QStringLiteral(
                             "Only a file named \"coffee\" can be chosen here: the CoffeeScript compiler.");
}

void TorvaneAppDelegate::addFolderPaths(const QStringList &folders)
{
    // Starting Torvane on a folder it already lists (a shortcut, a file
    // manager's action) means that folder: its row is shown, not doubled.
    QList<Watcher *> listed;
    QStringList added;
    for (const QString &folder : folders) {
        const QString path = QDir::cleanPath(folder);
        Watcher *record = recordAt(path);
        if (record)
            listed.append(record);
        else if (!added.contains(path))
            added.append(path);
    }
    for (const QString &folder : std::as_const(added))
        paths_->addObject(Watcher::initWithURL(QUrl::fromLocalFile(folder), services_));
    if (!listed.isEmpty()) {
        paths_->selectObjects(listed);
        if (table_)
            table_->scrollTo(paths_->selectionModel()->currentIndex());
    }
    if (added.isEmpty())
        return;
    save();
    watch();
}

void TorvaneAppDelegate::setCompilingPaused(bool paused)
{
    pauses_.setAllPaused(paused, paths_->content());
    pausesChanged();
}

bool TorvaneAppDelegate::isCompilingPaused() const
{
    return pauses_.allPaused();
}

void TorvaneAppDelegate::pauseFolders(QObject *)
{
    pauses_.setPaused(paths_->selectedObjects(), true, paths_->content());
    pausesChanged();
}

void TorvaneAppDelegate::resumeFolders(QObject *)
{
    pauses_.setPaused(paths_->selectedObjects(), false, paths_->content());
    pausesChanged();
}

void TorvaneAppDelegate::pausesChanged()
{
    paths_->contentModel()->statesChanged();
    validateFolderActions();
}

void TorvaneAppDelegate::compileAllNow(QObject *)
{
    for (Watcher *record : paths_->selectedObjects()) {
        // A paused folder notes it, and compiles every source when it resumes.
        if (record->isPaused())
            services_.reports->log(
                QStringLiteral("%1 is paused: all its sources are compiled when it resumes.\n")
                    .arg(NativePath::readable(record->path())));
        record->compileAll();
    }
}

void TorvaneAppDelegate::editFolderOptions(QObject *)
{
    const QList<Watcher *> selected = paths_->selectedObjects();
    if (selected.size() == 1)
        folderOptions_.edit(*selected.first(), window_);
}

void TorvaneAppDelegate::validateFolderActions()
{
    if (!window_ || !paths_)
        return;
    const QList<Watcher *> selected = paths_->selectedObjects();
    const auto anyOwnPause = [&](bool paused) {
        return std::any_of(selected.begin(), selected.end(), [&](const Watcher *record) {
            return pauses_.isPausedOnItsOwn(*record) == paused;
        });
    };
    window_->compileAllNowAction()->setEnabled(!selected.isEmpty());
    window_->folderOptionsAction()->setEnabled(selected.size() == 1);
    window_->pauseFoldersAction()->setEnabled(anyOwnPause(false));
    window_->resumeFoldersAction()->setEnabled(anyOwnPause(true));
    window_->pauseCompilingAction()->setChecked(pauses_.allPaused());
}

void TorvaneAppDelegate::settingChanged(const QString &key)
{
    if (key != DefaultsKey::node && key != DefaultsKey::coffee)
        return;
    for (Watcher *record : paths_->content()) {
        if (record->awaitsTool())
            record->compileModifiedFiles();
    }
}
