#pragma once

#include "platform/desktop/ProblemReporter.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class ConsoleLog;
class ReportSink;

// Where the workspace tells that a folder or a source could not be opened in
// the editor. The user has just asked for the editor and waits for it where
// they asked, so besides the log (as a failure) and the console the problem is
// shown over that window, with a way to the editor's setting.
class EditorLaunchReporter : public QObject, public ProblemReporter {
    Q_OBJECT
public:
    // log and console must outlive the reporter.
    EditorLaunchReporter(ReportSink *log, ConsoleLog *console, QObject *parent = nullptr);

    void report(const QString &text) override;

    // The window the openings that follow were asked for from; none: the log
    // and the console only.
    void setWindow(QWidget *window) { window_ = window; }
    // What the message's "Set the Editor…" button does.
    void setShowPreferences(std::function<void()> show) { showPreferences_ = std::move(show); }

    // The message on screen now, if any.
    QMessageBox *message() const { return message_; }

private:
    ReportSink *log_;
    ConsoleLog *console_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> message_;
    std::function<void()> showPreferences_;
};
