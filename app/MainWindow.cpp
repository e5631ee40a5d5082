/*
 * Builds the window from its form and turns button clicks into triggers of the matching actions,
 * so a command has one place to be handled however it is started. Whoever runs the commands
 * reaches the actions and widgets through the getters. Only closing the window and showing it
 * again are handled here, and they belong together: closeEvent hides or minimizes the window, and
 * the show action brings it back from either state.
 */
#include "app/MainWindow.h"

#include "ui_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>

#include <utility>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui_(std::make_unique<Ui::MainWindow>())
{
    // Creates the widgets and actions; everything below relies on them.
    ui_->setupUi(this);
    ui_->waitPanel->hide();
    ui_->stopButton->setEnabled(false);
    connect(ui_->stopButton, &QPushButton::clicked, ui_->actionStopCompiling, &QAction::trigger);
    connect(ui_->addButton, &QPushButton::clicked, ui_->actionAddFolder, &QAction::trigger);
    connect(ui_->removeButton, &QPushButton::clicked, ui_->actionRemove, &QAction::trigger);
    connect(ui_->editButton, &QPushButton::clicked, ui_->actionOpenInEditor, &QAction::trigger);
    // A button that does nothing when pressed looks broken; it is greyed out
    // exactly when its command is.
    for (const auto &[button, action] : {std::pair{ui_->removeButton, ui_->actionRemove},
                                         std::pair{ui_->editButton, ui_->actionOpenInEditor}}) {
        // The signal reports later changes only, so the state at the start is copied by hand.
        button->setEnabled(action->isEnabled());
        connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    }
    // close() goes through closeEvent, so this action also just puts the window away.
    connect(ui_->actionCloseWindow, &QAction::triggered, this, &QWidget::close);
    connect(ui_->preferencesButton, &QPushButton::clicked, ui_->actionPreferences, &QAction::trigger);
    connect(ui_->logButton, &QPushButton::clicked, ui_->actionShowLog, &QAction::trigger);
    connect(ui_->actionShowMainWindow, &QAction::triggered, this, [this] {
        // Ends both the hidden and the minimized state. The two calls after it matter when the
        // window is already showing behind others.
        showNormal();
        raise();
        activateWindow();
    });
}

// Defined here because unique_ptr needs the complete Ui::MainWindow to delete it, and the header
// only declares that type.
MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the window never quits: compiling goes on. Without a tray icon
    // to bring it back from, the window is only minimized.
    if (hidesOnClose_) {
        hide();
    } else {
        showMinimized();
    }
    // Ignored in both cases: an accepted close would make Qt hide the window even where it was
    // just minimized.
    event->ignore();
}

// This getter and those below hand out objects the window owns; they are valid until it is
// destroyed, and callers must not delete them.
FolderTableView *MainWindow::table() const
{
    return ui_->table;
}
QAction *MainWindow::addFolderAction() const
{
    return ui_->actionAddFolder;
}
QAction *MainWindow::removeAction() const
{
    return ui_->actionRemove;
}
QAction *MainWindow::openInEditorAction() const
{
    return ui_->actionOpenInEditor;
}
QAction *MainWindow::preferencesAction() const
{
    return ui_->actionPreferences;
}
QAction *MainWindow::quitAction() const
{
    return ui_->actionQuit;
}
QAction *MainWindow::closeWindowAction() const
{
    return ui_->actionCloseWindow;
}
QAction *MainWindow::stopCompilingAction() const
{
    return ui_->actionStopCompiling;
}
QAction *MainWindow::compileAllNowAction() const
{
    return ui_->actionCompileAllNow;
}
QAction *MainWindow::pauseFoldersAction() const
{
    return ui_->actionPauseFolders;
}
QAction *MainWindow::resumeFoldersAction() const
{
    return ui_->actionResumeFolders;
}
QAction *MainWindow::folderOptionsAction() const
{
    return ui_->actionFolderOptions;
}
QAction *MainWindow::pauseCompilingAction() const
{
    return ui_->actionPauseCompiling;
}
QAction *MainWindow::showMainWindowAction() const
{
    return ui_->actionShowMainWindow;
}
QAction *MainWindow::showLogAction() const
{
    return ui_->actionShowLog;
}
QAction *MainWindow::clearLogAction() const
{
    return ui_->actionClearLog;
}
QAction *MainWindow::aboutAction() const
{
    return ui_->actionAbout;
}
QWidget *MainWindow::waitPanel() const
{
    return ui_->waitPanel;
}
QLabel *MainWindow::waitLabel() const
{
    return ui_->waitLabel;
}
QProgressBar *MainWindow::scanProgress() const
{
    return ui_->scanProgress;
}
// Starts disabled and, unlike the remove and edit buttons, is not tied to its action's enabled
// state here; a caller has to set the two separately.
QPushButton *MainWindow::stopButton() const
{
    return ui_->stopButton;
}
