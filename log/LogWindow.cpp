#include "log/LogWindow.h"

#include "ui_LogWindow.h"

#include "log/LogTextView.h"

#include <QAction>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QUrlQuery>

namespace {

QFont chooseLogFont()
{
    QFont menlo(QStringLiteral("Menlo"), 12);
    // Asking for a family that is not installed silently gives some other font,
    // often a proportional one; only a real Menlo is taken.
    if (QFontInfo(menlo).family() == QLatin1String("Menlo"))
        return menlo;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(12);
    return fixed;
}

// How many places in one line are checked for a file before giving up: a
// line is read once, as it arrives, and must not cost a walk of the disk.
constexpr int mostLookups = 16;

QString linkHref(const LogWindow::SourceLocation &location)
{
    QUrl url = QUrl::fromLocalFile(location.path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("line"), QString::number(location.line));
    query.addQueryItem(QStringLiteral("column"), QString::number(location.column));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

LogWindow::LogWindow(QWidget *parent, Clock clock)
    : QWidget(parent), ui_(std::make_unique<Ui::LogWindow>()), clock_(std::move(clock)),
      font_(chooseLogFont())
{
    ui_->setupUi(this);
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTime(); };
    connect(ui_->clearButton, &QPushButton::clicked, this, &LogWindow::clear);
    connect(ui_->textView, &LogTextView::linkActivated, this, &LogWindow::activateLink);
    // The desktop's keys for putting a window away; closing only hides it.
    auto *closeAction = new QAction(tr("Close"), this);
    closeAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)});
    closeAction->setShortcutContext(Qt::WindowShortcut);
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);
    LogTarget::registerSink(this);
}

LogWindow::~LogWindow()
{
    // Nothing may write through the registration once the window is gone.
    LogTarget::unregisterSink(this);
}

LogWindow *LogWindow::registeredWindow()
{
    return dynamic_cast<LogWindow *>(LogTarget::registeredSink());
}

QPlainTextEdit *LogWindow::textView() const
{
    return ui_->textView;
}

QPlainTextEdit *LogWindow::scrollView() const
{
    return ui_->textView;
}

LogTextView *LogWindow::logView() const
{
    return ui_->textView;
}

void LogWindow::setFailureImage(const QImage &image)
{
    ui_->textView->setFailureImage(image, font_);
}

QColor LogWindow::failureColor() const
{
    // A dark red on a light background, a light one on a dark background:
    // either way well above the contrast that body text needs.
    const bool darkBackground = ui_->textView->palette().color(QPalette::Base).lightness() < 128;
    return darkBackground ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x1c, 0x1c);
}

std::optional<LogWindow::SourceLocation> LogWindow::findSourceLocation(const QString &text)
{
    // A compiler names the file first and the place after it; the path may
    // hold blanks and colons of its own, so each place a path could start is
    // tried with each place a position could follow, nearest first, until
    // one names a file that is there.
    static const QRegularExpression position(QStringLiteral(R"(:(\d{1,9})(?::(\d{1,9}))?(?!\d))"));
    int lookups = 0;
    for (qsizetype start = text.indexOf(QLatin1Char('/')); start >= 0;
         start = text.indexOf(QLatin1Char('/'), start + 1)) {
        if (start > 0 && !text.at(start - 1).isSpace() &&
            !QStringLiteral("(\"'").contains(text.at(start - 1)))
            continue;
        QRegularExpressionMatchIterator places = position.globalMatch(text, start);
        while (places.hasNext()) {
            const QRegularExpressionMatch place = places.next();
            const QString path = text.mid(start, place.capturedStart() - start);
            if (path.contains(QLatin1Char('\n')))
                break;
            if (path.size() < 2 || ++lookups > mostLookups)
                continue;
            if (!QFileInfo(path).isFile())
                continue;
            SourceLocation location;
            location.start = start;
            location.length = place.capturedEnd() - start;
            location.path = path;
            location.line = place.captured(1).toInt();
            location.column = place.capturedLength(2) > 0 ? place.captured(2).toInt() : 1;
            if (location.line < 1 || location.column < 1)
                continue;
            return location;
        }
        if (lookups > mostLookups)
            break;
    }
    return std::nullopt;
}

void LogWindow::activateLink(const QString &href)
{
    const QUrl url(href);
    if (!url.isLocalFile())
        return;
    const QUrlQuery query(url);
    const int line = query.queryItemValue(QStringLiteral("line")).toInt();
    const int column = query.queryItemValue(QStringLiteral("column")).toInt();
    emit sourceActivated(url.toLocalFile(), qMax(1, line), qMax(1, column));
}

bool LogWindow::followsEnd() const
{
    // The user has scrolled away from the end only when there is a scroll bar
    // to scroll with, the log is taller than the view, and the bar is not at
    // its very end; no tolerance, one step above the end does not follow.
    const QScrollBar *bar = ui_->textView->verticalScrollBar();
    const bool hasScrollBar = ui_->textView->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    return !(hasScrollBar && bar->maximum() > 0 && bar->value() != bar->maximum());
}

void LogWindow::writeText(const QString &text, LogKind kind)
{
    const bool follow = followsEnd();
    const QString stamp =
        clock_().toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(": ");

    QTextCharFormat format;
    format.setFont(font_);
    if (kind == LogKind::Failure)
        format.setForeground(failureColor());
    // A cursor of our own, so the user's selection and caret stay where they are.
    QTextCursor cursor(ui_->textView->document());
    cursor.movePosition(QTextCursor::End);
    QTextBlock first = cursor.block();
    cursor.insertText(stamp, format);
    if (const std::optional<SourceLocation> location = findSourceLocation(text)) {
        QTextCharFormat link = format;
        link.setAnchor(true);
        link.setAnchorHref(linkHref(*location));
        link.setFontUnderline(true);
        link.setForeground(ui_->textView->palette().color(QPalette::Link));
        link.setToolTip(tr("Open %1 at line %2 in the editor").arg(location->path).arg(location->line));
        cursor.insertText(text.left(location->start), format);
        cursor.insertText(text.mid(location->start, location->length), link);
        cursor.insertText(text.mid(location->start + location->length), format);
    } else {
        cursor.insertText(text, format);
    }
    if (kind == LogKind::Failure) {
        first.setUserState(LogTextView::failureState);
        ui_->textView->viewport()->update();
    }

    if (follow) {
        QScrollBar *bar = ui_->textView->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void LogWindow::clear()
{
    ui_->textView->clear();
}
