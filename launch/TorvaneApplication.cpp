#include "launch/TorvaneApplication.h"

#include "app/FolderTableView.h"
#include "app/WatcherListModel.h"
#include "platform/report/Report.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSystemTrayIcon>
#include <QTimer>

#include <utility>

namespace {

void present(QWidget *window)
{
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace

TorvaneApplication::TorvaneApplication(const Options &options)
    : real_(options.replacements), editorProblems_(&real_.reports(), real_.services().console),
      workspace_(&editorProblems_), controller_(real_.services(), &workspace_, real_.eventSourceFactory()),
      waitIndicator_(&mainWindow_, &real_.processes()),
      mainPlacement_(&mainWindow_, real_.services().defaults, DefaultsKey::mainWindowGeometry),
      logPlacement_(&logWindow_, real_.services().defaults, DefaultsKey::logWindowGeometry)
{
    const Services &services = real_.services();
    controller_.setWindow(&mainWindow_);
    controller_.setPaths(&paths_);
    controller_.setTable(mainWindow_.table());

    FolderTableView *table = mainWindow_.table();
    table->setModel(paths_.arrangedModel());
    // The list controller owns the selection; the one the view made is unused.
    QItemSelectionModel *viewSelection = table->selectionModel();
    table->setSelectionModel(paths_.selectionModel());
    delete viewSelection;
    // The folder takes the room the other columns leave.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(WatcherListModel::FolderColumn, QHeaderView::Stretch);
    table->sortByColumn(-1, Qt::AscendingOrder); // content order until a header is clicked

    preferences_ = new PreferencesDialog(services.defaults, services.files, &mainWindow_);
    PreferencesDialog *preferences = preferences_;
    connect(preferences->nodeChooseButton(), &QPushButton::clicked, &controller_,
            [this, preferences] { controller_.browseNode(preferences->nodeChooseButton()); });
    connect(preferences->coffeeChooseButton(), &QPushButton::clicked, &controller_,
            [this, preferences] { controller_.browseCoffee(preferences->coffeeChooseButton()); });
    connect(preferences->editorChooseButton(), &QPushButton::clicked, &controller_,
            [this, preferences] { controller_.browseEditor(preferences->editorChooseButton()); });

    connect(mainWindow_.addFolderAction(), &QAction::triggered, &controller_,
            [this] { controller_.addFolder(mainWindow_.addFolderAction()); });
    connect(mainWindow_.removeAction(), &QAction::triggered, &controller_,
            [this] { controller_.deleteFolder(mainWindow_.removeAction()); });
    // An editor that cannot start is told over the window it was asked for
    // from: the folders' for a folder (the command, a double click), the
    // log's for a link in it, the folders' for a notification's click.
    editorProblems_.setWindow(&mainWindow_);
    editorProblems_.setShowPreferences([preferences] {
        present(preferences);
        preferences->editorField()->setFocus();
    });
    connect(mainWindow_.openInEditorAction(), &QAction::triggered, &controller_,
            [this] { controller_.editFolder(mainWindow_.openInEditorAction()); });
    wireFolderCommands();
    connect(mainWindow_.preferencesAction(), &QAction::triggered, preferences,
            [preferences] { present(preferences); });
    aboutBox_ = new AboutBox(services.defaults, &mainWindow_);
    connect(mainWindow_.aboutAction(), &QAction::triggered, aboutBox_, [this] { present(aboutBox_); });
    connect(mainWindow_.showLogAction(), &QAction::triggered, &logWindow_, [this] { present(&logWindow_); });
    connect(mainWindow_.clearLogAction(), &QAction::triggered, &logWindow_, &LogWindow::clear);
    // A click on a report about a source opens it, where the service tells
    // of clicks: at the place its compiler pointed at, when it gave one.
    real_.reports().setLog(&logWindow_);
    services.notifier->setClickHandler([this](const QVariant &context, const QString &) {
        const QString source = context.toString();
        controller_.openSource(source, real_.reports().failurePosition(source));
    });
    connect(&logWindow_, &LogWindow::sourceActivated, &controller_,
            [this](const QString &path, int line, int column) {
                editorProblems_.setWindow(&logWindow_);
                controller_.openSource(path, SourcePosition{line, column});
                editorProblems_.setWindow(&mainWindow_);
            });
    if (const std::optional<QByteArray> sad =
            real_.images().tiffRepresentationOfImageNamed(QString::fromLatin1(Report::failureImage)))
        logWindow_.setFailureImage(QImage::fromData(*sad));
    connect(mainWindow_.quitAction(), &QAction::triggered, this, &TorvaneApplication::quit);
    real_.processes().setWaitObserver(&waitIndicator_);

    // The log window offers the same way back to the folders and out.
    logWindow_.addAction(mainWindow_.showMainWindowAction());
    logWindow_.addAction(mainWindow_.quitAction());
    logWindow_.addAction(mainWindow_.clearLogAction());

    if (options.tray.value_or(QSystemTrayIcon::isSystemTrayAvailable()))
        makeTray();
    // What the tray tells follows the list, its outcomes, the compiles and
    // the pause.
    WatcherListModel *content = paths_.contentModel();
    connect(content, &QAbstractItemModel::dataChanged, this, &TorvaneApplication::showStatus);
    connect(content, &QAbstractItemModel::rowsInserted, this, &TorvaneApplication::showStatus);
    connect(content, &QAbstractItemModel::rowsRemoved, this, &TorvaneApplication::showStatus);
    connect(content, &QAbstractItemModel::modelReset, this, &TorvaneApplication::showStatus);
    connect(mainWindow_.stopCompilingAction(), &QAction::enabledChanged, this,
            &TorvaneApplication::showStatus);
    connect(mainWindow_.pauseCompilingAction(), &QAction::toggled, this, &TorvaneApplication::showStatus);
    showStatus();

    mainPlacement_.restore();
    logPlacement_.restore();
    // Starting Torvane again brings the window back, so closing it only
    // hides it, tray or not; Quit ends the application.
    mainWindow_.setHidesOnClose(true);
}

TorvaneApplication::~TorvaneApplication()
{
    real_.services().notifier->setClickHandler({});
    real_.reports().setLog(nullptr);
    real_.processes().setWaitObserver(nullptr);
}

void TorvaneApplication::start()
{
    mainWindow_.show();
    QTimer::singleShot(0, &controller_, [this] {
        controller_.applicationDidFinishLaunching();
        launched_ = true;
        addPendingFolders();
    });
}

void TorvaneApplication::addFolders(const QStringList &folders)
{
    pendingFolders_ += folders;
    addPendingFolders();
}

void TorvaneApplication::addPendingFolders()
{
    // Folders handed over before the stored list is read wait for it, so
    // that they join the list rather than being replaced by it.
    if (pendingFolders_.isEmpty() || !launched_)
        return;
    controller_.addFolderPaths(std::exchange(pendingFolders_, {}));
}

void TorvaneApplication::quit()
{
    if (quitting_)
        return;
    quitting_ = true;
    // Asking each window to close would let the main window refuse, and the
    // quit with it; the windows are simply put away and the loop ended. The
    // compilers still running are ended and reaped first, so none outlives
    // the application.
    real_.processes().shutDown();
    if (tray_)
        tray_->hide();
    for (QWidget *window : QApplication::topLevelWidgets())
        window->hide();
    QCoreApplication::exit(0);
}

void TorvaneApplication::wireFolderCommands()
{
    MainWindow *window = &mainWindow_;
    connect(window->compileAllNowAction(), &QAction::triggered, &controller_,
            [this, window] { controller_.compileAllNow(window->compileAllNowAction()); });
    connect(window->pauseFoldersAction(), &QAction::triggered, &controller_,
            [this, window] { controller_.pauseFolders(window->pauseFoldersAction()); });
    connect(window->resumeFoldersAction(), &QAction::triggered, &controller_,
            [this, window] { controller_.resumeFolders(window->resumeFoldersAction()); });
    connect(window->folderOptionsAction(), &QAction::triggered, &controller_,
            [this, window] { controller_.editFolderOptions(window->folderOptionsAction()); });
    connect(window->pauseCompilingAction(), &QAction::triggered, &controller_,
            [this](bool paused) { controller_.setCompilingPaused(paused); });
    // What applies follows the selection, and the list's changes under it.
    const auto validate = [this] {
        controller_.validateFolderActions();
        enableSelectionCommands();
    };
    connect(paths_.selectionModel(), &QItemSelectionModel::selectionChanged, &controller_, validate);
    connect(paths_.contentModel(), &QAbstractItemModel::rowsInserted, &controller_, validate);
    connect(paths_.contentModel(), &QAbstractItemModel::rowsRemoved, &controller_, validate);
    connect(paths_.selectionModel(), &QItemSelectionModel::modelChanged, &controller_, validate);
    enableSelectionCommands();
    // A row's own menu: the commands on the selection, which a right click
    // sets to the row under the pointer.
    FolderTableView *table = window->table();
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
    table->addActions({window->openInEditorAction(), window->compileAllNowAction(),
                       window->pauseFoldersAction(), window->resumeFoldersAction(),
                       window->folderOptionsAction(), window->removeAction()});
}

void TorvaneApplication::makeTray()
{
    // A tray menu's entries are clicked, never reached by their keys, which
    // only work in the windows: shown there they would promise what they do
    // not do.
    for (QAction *action : {mainWindow_.showMainWindowAction(), mainWindow_.showLogAction(),
                            mainWindow_.pauseCompilingAction(), mainWindow_.quitAction()})
        action->setShortcutVisibleInContextMenu(false);
    trayMenu_.addAction(mainWindow_.showMainWindowAction());
    trayMenu_.addAction(mainWindow_.showLogAction());
    trayMenu_.addSeparator();
    trayMenu_.addAction(mainWindow_.pauseCompilingAction());
    trayMenu_.addSeparator();
    trayMenu_.addAction(mainWindow_.quitAction());
    tray_ = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
    tray_->setContextMenu(&trayMenu_);
    connect(tray_.get(), &QSystemTrayIcon::activated, &mainWindow_, [this](auto reason) {
        if (reason == QSystemTrayIcon::Trigger)
            presentMainWindow();
    });
    tray_->show();
}

QString TorvaneApplication::statusText(int folders, int failing, bool compiling, bool paused)
{
    QString text = folders == 1 ? tr("Torvane — 1 folder") : tr("Torvane — %1 folders").arg(folders);
    if (failing > 0)
        text += tr(", %1 failing").arg(failing);
    // Paused holds every compile but one already running, which still shows.
    if (compiling)
        text += tr(", compiling");
    if (paused)
        text += tr(", paused");
    return text;
}

QString TorvaneApplication::statusText() const
{
    int failing = 0;
    const QList<Watcher *> records = paths_.content();
    for (const Watcher *record : records)
        failing += int(record->outcome().failures().size());
    return statusText(int(records.size()), failing, mainWindow_.stopCompilingAction()->isEnabled(),
                      mainWindow_.pauseCompilingAction()->isChecked());
}

void TorvaneApplication::showStatus()
{
    if (tray_)
        tray_->setToolTip(statusText());
}

void TorvaneApplication::enableSelectionCommands()
{
    const bool any = paths_.selectionModel()->hasSelection();
    mainWindow_.removeAction()->setEnabled(any);
    mainWindow_.openInEditorAction()->setEnabled(any);
}

void TorvaneApplication::presentMainWindow()
{
    present(&mainWindow_);
}
