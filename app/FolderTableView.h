#pragma once

#include <QStringList>
#include <QTableView>

#include <functional>

class QMimeData;

// Where a drop would land: onto a row, or above one (between two rows, or
// after the last row when the row equals the row count).
enum class DropOperation { On = 0, Above = 1 };

// Answers the folder table's drag-and-drop questions.
class TableDropDataSource {
public:
    virtual ~TableDropDataSource() = default;
    // Returns the drop action to allow: Qt::CopyAction or Qt::IgnoreAction.
    virtual Qt::DropAction validateDrop(QTableView *table, const QMimeData *info, int row,
                                        DropOperation operation) = 0;
    virtual bool acceptDrop(QTableView *table, const QMimeData *info, int row, DropOperation operation) = 0;
};

// The folder table: takes drops of the registered types through its data
// source, and runs its double-click action.
class FolderTableView : public QTableView {
    Q_OBJECT
public:
    explicit FolderTableView(QWidget *parent = nullptr);

    void registerForDraggedTypes(const QStringList &types);
    void setDropDataSource(TableDropDataSource *source) { dropDataSource_ = source; }
    void setDoubleAction(std::function<void(QObject *sender)> action) { doubleAction_ = std::move(action); }

    // The row and operation a drop at pos (viewport coordinates) proposes,
    // judged the way item views draw their drop indicator.
    std::pair<int, DropOperation> proposedDrop(const QPoint &pos) const;

    // Where the drop under way would be shown: a line between rows, or, while
    // the table is sorted, a frame around the whole table; empty when none.
    QRect dropIndicator() const { return indicator_; }
    bool dropIndicatorFramesTable() const { return indicatorFrames_; }
    // Sorted by a header click, rather than shown in list order.
    bool isShownSorted() const;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool carriesRegisteredType(const QMimeData *data) const;
    void setIndicator(const QRect &rect, bool frames = false);

    QStringList draggedTypes_;
    TableDropDataSource *dropDataSource_ = nullptr;
    std::function<void(QObject *)> doubleAction_;
    QRect indicator_;
    bool indicatorFrames_ = false;
};
