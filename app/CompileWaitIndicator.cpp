/*
 * Turns the start and end of a child process and the progress of a scan into a panel with a text,
 * a bar and a Stop button. A scan of more than one file is drawn by progressChanged; a lone
 * compile is drawn by the timer, through refresh, once it has run long enough. waiting_ and
 * stopping_ decide whether Stop is enabled and which text shows, and waitEnded clears both.
 */
#include "app/CompileWaitIndicator.h"

#include "app/MainWindow.h"
#include "platform/process/ProcessRunner.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

CompileWaitIndicator::CompileWaitIndicator(MainWindow *window, ProcessRunner *runner, QObject *parent)
    : QObject(parent), window_(window), runner_(runner)
{
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &CompileWaitIndicator::refresh);
    connect(window_->stopCompilingAction(), &QAction::triggered, this, &CompileWaitIndicator::stop);
}

CompileWaitIndicator::~CompileWaitIndicator() = default;

void CompileWaitIndicator::waitStarted(const QByteArray &program, const QList<QByteArray> &arguments)
{
    // The compile job passes the source last; another child shows as its program.
    const QByteArray subject = arguments.isEmpty() ? program : arguments.last();
    what_ = QFileInfo(QFile::decodeName(subject)).fileName();
    waiting_ = true;
    enableStop(!stopping_);
    // In a scan the panel already shows the count, so the single file gets no clock of its own.
    if (progress_.total > 1)
        return;
    elapsed_.start();
    // The first tick comes when the panel is due, then once a second.
    tick_.start(showAfterMs);
}

void CompileWaitIndicator::waitEnded()
{
    waiting_ = false;
    stopping_ = false;
    tick_.stop();
    enableStop(false);
    // Between two files of a scan the panel stays up; progressChanged hides it once the total is 1
    // or less.
    if (window_ && progress_.total <= 1)
        window_->waitPanel()->hide();
}

void CompileWaitIndicator::progressChanged(const WaitProgress &progress)
{
    // True only on the step into a scan: a total going from 0 to 200 counts, one staying at 200
    // does not.
    const bool began = progress_.total <= 1 && progress.total > 1;
    progress_ = progress;
    if (!window_)
        return;
    if (progress_.total <= 1) {
        stopping_ = false;
        window_->scanProgress()->hide();
        window_->waitPanel()->hide();
        return;
    }
    if (began) {
        stopping_ = false;
        tick_.stop();
        enableStop(waiting_);
    }
    window_->scanProgress()->setRange(0, progress_.total);
    window_->scanProgress()->setValue(progress_.done);
    window_->scanProgress()->show();
    // With done at 36 of 200 this reads 37 of 200; the min keeps 200 done from reading 201.
    window_->waitLabel()->setText(stopping_
                                      ? QStringLiteral("Stopping the compiles in %1…").arg(progress_.subject)
                                      : QStringLiteral("Compiling %1 of %2 in %3")
                                            .arg(std::min(progress_.done + 1, progress_.total))
                                            .arg(progress_.total)
                                            .arg(progress_.subject));
    window_->waitPanel()->show();
}

void CompileWaitIndicator::refresh()
{
    if (!waiting_ || !window_)
        return;
    if (progress_.total > 1) {
        progressChanged(progress_);
        return;
    }
    // Starting the timer with showAfterMs replaced its interval, so the one second is set again
    // here.
    tick_.setInterval(1000);
    const qint64 seconds = elapsed_.elapsed() / 1000;
    window_->waitLabel()->setText(stopping_
                                      ? QStringLiteral("Stopping the compile of %1…").arg(what_)
                                      : QStringLiteral("Compiling %1 for %2 s.").arg(what_).arg(seconds));
    window_->scanProgress()->hide();
    window_->waitPanel()->show();
}

void CompileWaitIndicator::stop()
{
    if (!waiting_ || stopping_)
        return;
    // Set before stopAll, so that a waitEnded coming from within that call has the last word on
    // the flag.
    stopping_ = true;
    enableStop(false);
    refresh();
    runner_->stopAll();
}

void CompileWaitIndicator::enableStop(bool enabled)
{
    if (!window_)
        return;
    window_->stopButton()->setEnabled(enabled);
    window_->stopCompilingAction()->setEnabled(enabled);
}
