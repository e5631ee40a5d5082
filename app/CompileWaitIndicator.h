#pragma once

#include "platform/process/WaitObserver.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class MainWindow;
class ProcessRunner;

// Shows in the main window what a compile that takes long is compiling and
// for how long, and how far a scan of several files is ("Compiling 37 of 200
// in storefront", with a progress bar), with a Stop button (and Stop
// Compiling in the File menu, Esc) that ends the compilers and the rest of
// their scans. Stop is enabled only while a compiler runs.
class CompileWaitIndicator : public QObject, public WaitObserver {
    Q_OBJECT
public:
    // How long a compile runs before the window shows it.
    static constexpr int showAfterMs = 2000;

    CompileWaitIndicator(MainWindow *window, ProcessRunner *runner, QObject *parent = nullptr);
    ~CompileWaitIndicator() override;

    void waitStarted(const QByteArray &program, const QList<QByteArray> &arguments) override;
    void waitEnded() override;
    void progressChanged(const WaitProgress &progress) override;

private:
    void refresh();
    void stop();
    void enableStop(bool enabled);

    QPointer<MainWindow> window_;
    ProcessRunner *runner_;
    QTimer tick_;
    QElapsedTimer elapsed_;
    QString what_;
    WaitProgress progress_;
    bool waiting_ = false;
    bool stopping_ = false;
};
