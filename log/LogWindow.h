#pragma once

#include "log/LogTarget.h"

#include <QDateTime>
#include <QFont>
#include <QWidget>

#include <functional>
#include <memory>

class QPlainTextEdit;

namespace Ui {
class LogWindow;
}

// The process's one log: a window of time-stamped lines that keeps the newest
// line in view while the user is at the end. The window constructed last is
// the log target's sink; callers hold no reference to it.
class LogWindow : public QWidget, public LogSink {
    Q_OBJECT
public:
    // The source of the time stamps; tests fix it, the app takes the clock.
    using Clock = std::function<QDateTime()>;

    explicit LogWindow(QWidget *parent = nullptr, Clock clock = {});
    ~LogWindow() override;

    // Hands text to the registered sink; dropped when there is none.
    static void appendLog(const QString &text) { LogTarget::appendLog(text); }
    // The registered sink when it is a log window.
    static LogWindow *registeredWindow();

    // Appends the time stamp, ": " and text as it stands (no line end added).
    void writeText(const QString &text) override;

    // The text view is its own scroll area.
    QPlainTextEdit *textView() const;
    QPlainTextEdit *scrollView() const;
    // The font every appended piece carries.
    const QFont &logFont() const { return font_; }

public slots:
    void clear();

private:
    bool followsEnd() const;

    std::unique_ptr<Ui::LogWindow> ui_;
    Clock clock_;
    QFont font_;
};
