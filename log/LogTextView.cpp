/*
 * Shows the log as text with clickable links and a strip on the left that marks failed lines with
 * a picture. The strip is a child widget laid over the viewport's left margin; it hands its
 * painting back to the view, which finds the marked blocks by their user state. Links followed by
 * mouse or by Enter both end in linkActivated.
 */
#include "log/LogTextView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>

namespace {

constexpr int gutterPadding = 3;

} // namespace

// The strip left of the text, painted by the view it belongs to.
class LogGutter : public QWidget {
public:
    explicit LogGutter(LogTextView *view) : QWidget(view), view_(view) {}

protected:
    // The view paints because firstVisibleBlock and the block geometry are protected members of
    // QPlainTextEdit.
    void paintEvent(QPaintEvent *event) override { view_->paintGutter(event); }

private:
    LogTextView *view_;
};

LogTextView::LogTextView(QWidget *parent) : QPlainTextEdit(parent), gutter_(new LogGutter(this))
{
    // Hovering over a link shows the hand without a button held.
    viewport()->setMouseTracking(true);
    // A scroll moves the pixels already painted, so only the newly exposed part needs painting;
    // other changes repaint the strip at the same height as the changed text.
    connect(this, &QPlainTextEdit::updateRequest, gutter_, [this](const QRect &rect, int dy) {
        if (dy != 0)
            gutter_->scroll(0, dy);
        else
            gutter_->update(0, rect.y(), gutter_->width(), rect.height());
    });
    placeGutter();
}

void LogTextView::setFailureImage(const QImage &image, const QFont &font)
{
    failureImage_ = image;
    // The picture is drawn as a square as high as a line of this font, whatever its own size. A
    // null image gives 0, which hides the strip.
    imageSize_ = image.isNull() ? 0 : QFontMetrics(font).height();
    placeGutter();
}

int LogTextView::gutterWidth() const
{
    // A font height of 16 gives 16 + 2 * 3 = 22 pixels.
    return imageSize_ > 0 ? imageSize_ + 2 * gutterPadding : 0;
}

void LogTextView::placeGutter()
{
    setViewportMargins(gutterWidth(), 0, 0, 0);
    const QRect area = contentsRect();
    gutter_->setGeometry(area.left(), area.top(), gutterWidth(), area.height());
    gutter_->setVisible(gutterWidth() > 0);
    gutter_->update();
}

void LogTextView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    placeGutter();
}

QRect LogTextView::failureImageRect(const QTextBlock &block) const
{
    if (imageSize_ == 0 || !block.isValid() || !block.isVisible() || block.userState() != failureState)
        return {};
    const QRectF bounds = blockBoundingGeometry(block).translated(contentOffset());
    if (bounds.bottom() < 0 || bounds.top() > viewport()->height())
        return {};
    // The first line of the block, whatever follows it.
    const int lineHeight = block.layout() && block.layout()->lineCount() > 0
                               ? int(block.layout()->lineAt(0).height())
                               : int(bounds.height());
    // Centres the picture on the first line: a line of 20 and a picture of 16 leave 2 pixels
    // above. A picture taller than the line starts at the line's top.
    const int top = int(bounds.top()) + qMax(0, (lineHeight - imageSize_) / 2);
    // The result is in the view's coordinates; paintGutter takes the contents origin off again to
    // get the strip's own.
    return QRect(contentsRect().left() + gutterPadding, contentsRect().top() + top, imageSize_, imageSize_);
}

void LogTextView::paintGutter(QPaintEvent *event)
{
    QPainter painter(gutter_);
    painter.fillRect(event->rect(), palette().color(QPalette::Base));
    if (imageSize_ == 0)
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int viewTop = contentsRect().top();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF bounds = blockBoundingGeometry(block).translated(contentOffset());
        if (bounds.top() > viewport()->height())
            break;
        const QRect place = failureImageRect(block);
        if (!place.isEmpty())
            painter.drawImage(place.translated(-contentsRect().left(), -viewTop), failureImage_);
    }
}

void LogTextView::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !textCursor().hasSelection()) {
        // The format before the caret, then the one after it.
        QTextCursor after = textCursor();
        // At a link's start the character before the caret is outside it, so the one after is
        // looked at too. At the end of the text the cursor stays put and both formats are the
        // same.
        after.movePosition(QTextCursor::NextCharacter);
        for (const QTextCharFormat &format : {textCursor().charFormat(), after.charFormat()}) {
            if (format.isAnchor() && !format.anchorHref().isEmpty()) {
                emit linkActivated(format.anchorHref());
                return;
            }
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void LogTextView::mousePressEvent(QMouseEvent *event)
{
    // Other buttons store an empty link, so their release cannot follow one.
    pressedHref_ = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    QPlainTextEdit::mousePressEvent(event);
}

void LogTextView::mouseMoveEvent(QMouseEvent *event)
{
    QPlainTextEdit::mouseMoveEvent(event);
    const bool overLink = !anchorAt(event->position().toPoint()).isEmpty();
    viewport()->setCursor(overLink ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void LogTextView::mouseReleaseEvent(QMouseEvent *event)
{
    QPlainTextEdit::mouseReleaseEvent(event);
    // The stored link is cleared whatever happens next, so one press leads to one activation at
    // most. The base class has handled the release by now, so the selection tested below is
    // current.
    const QString href = std::exchange(pressedHref_, QString());
    // A press and release on the same link, with nothing selected between:
    // a click, not the start of a selection that happened to begin there.
    if (event->button() == Qt::LeftButton && !href.isEmpty() &&
        anchorAt(event->position().toPoint()) == href && !textCursor().hasSelection())
        emit linkActivated(href);
}
