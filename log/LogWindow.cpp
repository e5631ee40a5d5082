#include "log/LogWindow.h"

#include "ui_LogWindow.h"

#include <QAction>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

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

} // namespace

LogWindow::LogWindow(QWidget *parent, Clock clock)
    : QWidget(parent), ui_(std::make_unique<Ui::LogWindow>()), clock_(std::move(clock)),
      font_(chooseLogFont())
{
    ui_->setupUi(this);
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTime(); };
    connect(ui_->clearButton, &QPushButton::clicked, this, &LogWindow::clear);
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

bool LogWindow::followsEnd() const
{
    // The user has scrolled away from the end only when there is a scroll bar
    // to scroll with, the log is taller than the view, and the bar is not at
    // its very end; no tolerance, one step above the end does not follow.
    const QScrollBar *bar = ui_->textView->verticalScrollBar();
    const bool hasScrollBar = ui_->textView->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    return !(hasScrollBar && bar->maximum() > 0 && bar->value() != bar->maximum());
}

void LogWindow::writeText(const QString &text)
{
    const bool follow = followsEnd();
    const QString line =
        clock_().toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(": ") + text;

    QTextCharFormat format;
    format.setFont(font_);
    // A cursor of our own, so the user's selection and caret stay where they are.
    QTextCursor cursor(ui_->textView->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line, format);

    if (follow) {
        QScrollBar *bar = ui_->textView->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void LogWindow::clear()
{
    ui_->textView->clear();
}
