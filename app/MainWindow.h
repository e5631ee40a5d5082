#pragma once

#include <QMainWindow>

#include <memory>

namespace Ui {
class MainWindow;
}
class FolderTableView;
class QAction;
class QLabel;
class QProgressBar;
class QPushButton;

// The main window with the folder table. The controller decides what its
// controls do; the window only lays them out.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    FolderTableView *table() const;
    QAction *addFolderAction() const;
    // Enabled only while some folders are selected, and their buttons with
    // them; whoever owns the selection enables them.
    QAction *removeAction() const;
    QAction *openInEditorAction() const;
    QAction *preferencesAction() const;
    QAction *quitAction() const;
    // Ctrl+W, as in the other windows: closing, which only puts it away.
    QAction *closeWindowAction() const;
    // Enabled only while a compile runs; Esc while the window is active.
    QAction *stopCompilingAction() const;
    // On the selected folders; enabled only while some are selected (Pause
    // and Resume: some that they would change).
    QAction *compileAllNowAction() const;
    QAction *pauseFoldersAction() const;
    QAction *resumeFoldersAction() const;
    // Folder Options…; enabled only while one folder is selected.
    QAction *folderOptionsAction() const;
    // Checkable: checked while every folder's compiles are held.
    QAction *pauseCompilingAction() const;
    QAction *showMainWindowAction() const;
    QAction *showLogAction() const;
    QAction *clearLogAction() const;
    QAction *aboutAction() const;
    // The strip that shows a compile taking long, with its Stop button;
    // hidden until then.
    QWidget *waitPanel() const;
    QLabel *waitLabel() const;
    // How far a scan of several files is; shown only for one.
    QProgressBar *scanProgress() const;
    QPushButton *stopButton() const;

    // Whether closing hides the window (something else can show it again) or
    // only minimizes it.
    void setHidesOnClose(bool hides) { hidesOnClose_ = hides; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<Ui::MainWindow> ui_;
    bool hidesOnClose_ = false;
};
