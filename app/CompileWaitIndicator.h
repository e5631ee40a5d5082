#pragma once

#include "platform/process/WaitObserver.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class MainWindow;
class ProcessRunner;
class QAction;

// Shows in the main window what a compile that takes long is compiling and
// for how long, and how far a scan of several files is ("Compiling 37 of 200
// in storefront", with a progress bar), with a Stop button that ends the
// compilers and the rest of the scan. The button and the shortcuts of the
// actions given (Quit) are the only input a wait lets through, so a compiler
// that never exits can always be ended.
class CompileWaitIndicator : public QObject, public WaitObserver {
    Q_OBJECT
public:
    // How long a compile runs before the window shows it.
    static constexpr int showAfterMs = 2000;

    CompileWaitIndicator(MainWindow *window, ProcessRunner *runner, QObject *parent = nullptr);
    ~CompileWaitIndicator() override;

    // action's shortcut is handled inside a wait too.
    void letThrough(QAction *action) { actions_.append(action); }

    void waitStarted(const QByteArray &program, const QList<QByteArray> &arguments) override;
    void waitEnded() override;
    bool takesInputDuringWait(QObject *receiver, QEvent *event) override;
    void progressChanged(const WaitProgress &progress) override;

private:
    void refresh();
    void stop();

    QPointer<MainWindow> window_;
    ProcessRunner *runner_;
    QList<QPointer<QAction>> actions_;
    QTimer tick_;
    QElapsedTimer elapsed_;
    QString what_;
    WaitProgress progress_;
    bool waiting_ = false;
    bool stopping_ = false;
};
