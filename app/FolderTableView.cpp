/*
 * Turns drags over the table into a row and an operation, lets the data source judge them, and
 * draws the drop marker itself. Each drag move works out the place under the pointer and stores a
 * marker rectangle, which paintEvent then draws over the rows; a refusal, a leave or a drop clears
 * it. Nothing is accepted until both a data source and at least one dragged type have been
 * registered.
 */
#include "app/FolderTableView.h"

#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>

FolderTableView::FolderTableView(QWidget *parent) : QTableView(parent)
{
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(false); // drawn here: the model knows nothing of drops
    // A third click on a sorted header goes back to the list's own order, the
    // order that is stored and watched.
    horizontalHeader()->setSortIndicatorClearable(true);
}

bool FolderTableView::isShownSorted() const
{
    // The section is -1 once the sort has been cleared, which means list order.
    return isSortingEnabled() && horizontalHeader()->sortIndicatorSection() >= 0;
}

void FolderTableView::registerForDraggedTypes(const QStringList &types)
{
    draggedTypes_ = types;
    setAcceptDrops(!types.isEmpty());
    // A scroll area gets its drag events through the viewport, so both widgets must agree.
    viewport()->setAcceptDrops(!types.isEmpty());
}

bool FolderTableView::carriesRegisteredType(const QMimeData *data) const
{
    if (!data)
        return false;
    for (const QString &type : draggedTypes_) {
        if (data->hasFormat(type))
            return true;
    }
    return false;
}

std::pair<int, DropOperation> FolderTableView::proposedDrop(const QPoint &pos) const
{
    const int rows = model() ? model()->rowCount() : 0;
    const QModelIndex index = indexAt(pos);
    // Below the last row, or in an empty table, a drop goes after the end.
    if (!index.isValid())
        return {rows, DropOperation::Above};
    const QRect rect = visualRect(index);
    // The same margins item views use to tell "between rows" from "onto a row".
    const int margin = qBound(2, qRound(qreal(rect.height()) / 5.5), 12);
    // For a row 30 pixels high the margin is 5: offsets 0 to 4 mean above this row, 25 to 29 above
    // the next one, and 5 to 24 onto it.
    if (pos.y() - rect.top() < margin)
        return {index.row(), DropOperation::Above};
    if (rect.bottom() - pos.y() < margin)
        return {index.row() + 1, DropOperation::Above};
    return {index.row(), DropOperation::On};
}

void FolderTableView::setIndicator(const QRect &rect, bool frames)
{
    // Drag moves arrive in quick succession; repaint only when the marker really changes.
    if (rect != indicator_ || frames != indicatorFrames_) {
        indicator_ = rect;
        indicatorFrames_ = frames;
        viewport()->update();
    }
}

void FolderTableView::dragEnterEvent(QDragEnterEvent *event)
{
    // Only the type is checked here, since Qt sends no moves to a widget that ignored the enter.
    // The place is judged on each move.
    if (dropDataSource_ && carriesRegisteredType(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FolderTableView::dragMoveEvent(QDragMoveEvent *event)
{
    if (!dropDataSource_ || !carriesRegisteredType(event->mimeData())) {
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const auto [row, operation] = proposedDrop(pos);
    const Qt::DropAction action = dropDataSource_->validateDrop(this, event->mimeData(), row, operation);
    if (action == Qt::IgnoreAction) {
        setIndicator({});
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
    if (isShownSorted()) {
        // The sort alone decides where a new folder shows, so a line between
        // two rows would promise a place it will not take.
        setIndicator(viewport()->rect(), true);
        return;
    }
    const int rows = model() ? model()->rowCount() : 0;
    QRect line;
    if (row < rows) {
        const QRect rect = visualRect(model()->index(row, 0));
        line = QRect(0, rect.top(), viewport()->width(), 2);
    } else if (rows > 0) {
        const QRect rect = visualRect(model()->index(rows - 1, 0));
        // bottom() is the row's last pixel line, so the marker covers that line and the one
        // beneath it.
        line = QRect(0, rect.bottom(), viewport()->width(), 2);
    } else {
        line = QRect(0, 0, viewport()->width(), 2);
    }
    setIndicator(line);
}

void FolderTableView::dragLeaveEvent(QDragLeaveEvent *event)
{
    setIndicator({});
    event->accept();
}

void FolderTableView::dropEvent(QDropEvent *event)
{
    // No leave event follows a drop, so the marker has to be cleared here, whether or not the drop
    // is taken.
    setIndicator({});
    if (!dropDataSource_ || !carriesRegisteredType(event->mimeData())) {
        event->ignore();
        return;
    }
    const auto [row, operation] = proposedDrop(event->position().toPoint());
    if (dropDataSource_->acceptDrop(this, event->mimeData(), row, operation)) {
        // Reported as a copy whatever was proposed, so that a source offering a move does not
        // delete its originals.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FolderTableView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableView::mouseDoubleClickEvent(event);
    if (doubleAction_ && indexAt(event->position().toPoint()).isValid())
        doubleAction_(this);
}

void FolderTableView::paintEvent(QPaintEvent *event)
{
    // The rows are painted first so that the marker lies on top of them.
    QTableView::paintEvent(event);
    if (indicator_.isNull())
        return;
    QPainter painter(viewport());
    if (indicatorFrames_) {
        QPen pen(palette().highlight(), 2);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        // The pen is 2 pixels wide and centred on the outline; moving it in by 1 on each side
        // keeps the whole stroke inside the viewport.
        painter.drawRect(indicator_.adjusted(1, 1, -1, -1));
        return;
    }
    painter.fillRect(indicator_, palette().highlight());
}
