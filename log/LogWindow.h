#pragma once

#include "report/LogSink.h"

#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPlainTextEdit;
class LogTextView;

namespace Ui {
class LogWindow;
}

// The process's one log: a window of time-stamped lines that keeps the newest
// line in view while the user is at the end. The reports reach it through the
// report sink it is given to. Failures stand out, and the place a report's
// compiler pointed at ("/src/app.coffee:3:5") is a link.
class LogWindow : public QWidget, public LogSink {
    Q_OBJECT
public:
    // The source of the time stamps; tests fix it, the app takes the clock.
    using Clock = std::function<QDateTime()>;

    explicit LogWindow(QWidget *parent = nullptr, Clock clock = {});
    ~LogWindow() override;

    // Appends the time stamp, ": " and text as it stands (no line end added).
    void writeText(const QString &text, LogKind kind,
                   const std::optional<SourceLocation> &link = std::nullopt) override;
    void writeText(const QString &text) { writeText(text, LogKind::Plain); }

    // The image shown beside each failure from now on.
    void setFailureImage(const QImage &image);

    // The text view is its own scroll area.
    QPlainTextEdit *textView() const;
    QPlainTextEdit *scrollView() const;
    LogTextView *logView() const;
    // The font every appended piece carries.
    const QFont &logFont() const { return font_; }
    // The colours of a failure's text and of a link, each with a contrast of
    // at least 4.5:1 on the view's background, light or dark. Lines already
    // shown take them again when the palette changes.
    QColor failureColor() const;
    QColor linkColor() const;

signals:
    // A link to a source location was clicked.
    void sourceActivated(const QString &path, int line, int column);

public slots:
    void clear();

protected:
    // The text view's palette, its own or the window's, is what the lines are
    // read on.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool followsEnd() const;
    void recolour();
    void activateLink(const QString &href);

    std::unique_ptr<Ui::LogWindow> ui_;
    Clock clock_;
    QFont font_;
};
