#include "log/LogWindow.h"

#include "ui_LogWindow.h"

#include "log/LogTextView.h"
#include "log/TextContrast.h"

#include <QAction>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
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

// What a piece of text is coloured as, kept in its format so that a new
// palette can colour it again.
constexpr int colourRoleProperty = QTextFormat::UserProperty + 1;
enum ColourRole { FailureText = 1, LinkText = 2 };

QString linkHref(const SourceLocation &location)
{
    QUrl url = QUrl::fromLocalFile(location.path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("line"), QString::number(location.position.line));
    query.addQueryItem(QStringLiteral("column"), QString::number(location.position.column));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

LogWindow::LogWindow(QWidget *parent, Clock clock)
    : QWidget(parent), ui_(std::make_unique<Ui::LogWindow>()), clock_(std::move(clock)),
      font_(chooseLogFont())
{
    ui_->setupUi(this);
    // A long path has no space to break at; it wraps anywhere rather than
    // running out of the window.
    ui_->textView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    ui_->textView->installEventFilter(this);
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
}

LogWindow::~LogWindow() = default;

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
    // A dark red on a light background, a light one on a dark background,
    // made lighter or darker still where the palette's base needs it.
    const QPalette &palette = ui_->textView->palette();
    const bool darkBackground = palette.color(QPalette::Base).lightness() < 128;
    const QColor red = darkBackground ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x1c, 0x1c);
    return TextContrast::readable(red, {palette.color(QPalette::Base)});
}

QColor LogWindow::linkColor() const
{
    // A dark palette often keeps the light one's blue for links, which is
    // barely seen on its base.
    const QPalette &palette = ui_->textView->palette();
    return TextContrast::readable(palette.color(QPalette::Link), {palette.color(QPalette::Base)});
}

bool LogWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (ui_ && watched == ui_->textView && event->type() == QEvent::PaletteChange)
        recolour();
    return QWidget::eventFilter(watched, event);
}

void LogWindow::recolour()
{
    const QColor failure = failureColor();
    const QColor link = linkColor();
    QTextCursor cursor(ui_->textView->document());
    for (QTextBlock block = ui_->textView->document()->begin(); block.isValid(); block = block.next()) {
        for (auto piece = block.begin(); !piece.atEnd(); ++piece) {
            const QTextFragment fragment = piece.fragment();
            const int role = fragment.charFormat().intProperty(colourRoleProperty);
            if (role != FailureText && role != LinkText)
                continue;
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat colour;
            colour.setForeground(role == LinkText ? link : failure);
            cursor.mergeCharFormat(colour);
        }
    }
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

void LogWindow::writeText(const QString &text, LogKind kind, const std::optional<SourceLocation> &link)
{
    const bool follow = followsEnd();
    const QString stamp =
        clock_().toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(": ");

    QTextCharFormat format;
    format.setFont(font_);
    if (kind == LogKind::Failure) {
        format.setForeground(failureColor());
        format.setProperty(colourRoleProperty, int(FailureText));
    }
    // A cursor of our own, so the user's selection and caret stay where they are.
    QTextCursor cursor(ui_->textView->document());
    cursor.movePosition(QTextCursor::End);
    QTextBlock first = cursor.block();
    cursor.insertText(stamp, format);
    if (link && link->start >= 0 && link->start + link->length <= text.size()) {
        QTextCharFormat anchor = format;
        anchor.setAnchor(true);
        anchor.setAnchorHref(linkHref(*link));
        anchor.setFontUnderline(true);
        anchor.setForeground(linkColor());
        anchor.setProperty(colourRoleProperty, int(LinkText));
        anchor.setToolTip(tr("Open %1 at line %2 in the editor").arg(link->path).arg(link->position.line));
        cursor.insertText(text.left(link->start), format);
        cursor.insertText(text.mid(link->start, link->length), anchor);
        cursor.insertText(text.mid(link->start + link->length), format);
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
