/*
 * Drives a table view with hand-built drag, drop and mouse events and checks how a pointer
 * position becomes a drop target, a drop indicator, a sort order or a double-click action. The
 * fixture shows a three-row table whose drop questions go to a recording source, which notes the
 * row and operation it was asked about and answers from one flag. Events go to the table's
 * viewport, because row rectangles are in viewport coordinates. Dragging is simulated in the order
 * a real drag has: enter, move, then drop or leave. The header sorting test builds its own table
 * over a proxy model instead.
 */
#include "app/FolderTableView.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Records what the table asks, and allows or refuses as told.
class RecordingDropSource : public TableDropDataSource {
public:
    Qt::DropAction validateDrop(QTableView *, const QMimeData *, int row, DropOperation operation) override
    {
        // Noted before the answer, so a refused position is recorded too and a test can check what
        // was asked as well as the outcome.
        validated.append({row, operation});
        return allow ? Qt::CopyAction : Qt::IgnoreAction;
    }
    bool acceptDrop(QTableView *, const QMimeData *, int row, DropOperation operation) override
    {
        accepted.append({row, operation});
        return allow;
    }
    // Shared by both answers: while false, validation yields IgnoreAction and a release is turned
    // down.
    bool allow = true;
    QList<std::pair<int, DropOperation>> validated;
    QList<std::pair<int, DropOperation>> accepted;
};

class FolderTableViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The model takes ownership of the items appended to it. The table does not own the model.
        for (const char *folder : {"/a", "/b", "/c"})
            model_.appendRow(new QStandardItem(QString::fromLatin1(folder)));
        table_.setModel(&model_);
        table_.resize(400, 300);
        table_.show();
        // setUrls() below offers its data as text/uri-list, so drag_ matches the registered type,
        // while a plain text drag does not.
        table_.registerForDraggedTypes({QStringLiteral("text/uri-list")});
        table_.setDropDataSource(&source_);
        drag_.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp"))});
    }

    // Maps a row and a fraction of its height to a viewport point at the row's middle column. With
    // a row 30 pixels high starting at y = 30, a fraction of 0.99 gives 30 + int(29.7) = 59, the
    // row's last pixel; 1.0 would already be the next row's first. It reads the current layout, so
    // call it again after the rows move.
    QPoint inRow(int row, double fraction) const
    {
        const QRect rect = table_.visualRect(model_.index(row, 0));
        return QPoint(rect.center().x(), rect.top() + int(rect.height() * fraction));
    }

    // Members are destroyed in reverse order, so the table goes before the model it shows.
    QStandardItemModel model_;
    FolderTableView table_;
    RecordingDropSource source_;
    QMimeData drag_;
};

TEST_F(FolderTableViewTest, TellsOntoARowFromBetweenRows)
{
    struct Case {
        int row;
        double fraction;
        int expectedRow;
        DropOperation expected;
    };
    // Above with row n means the gap before row n. Three rows therefore have four gaps, and row 3
    // is a valid answer for a drop although no such row exists in the model.
    const Case cases[] = {
        {0, 0.0, 0, DropOperation::Above},  // top edge of the first row
        {1, 0.5, 1, DropOperation::On},     // middle of a row
        {1, 0.99, 2, DropOperation::Above}, // bottom edge: above the next row
        {2, 0.99, 3, DropOperation::Above}, // bottom edge of the last row: after it
    };
    for (const Case &c : cases) {
        const auto [row, operation] = table_.proposedDrop(inRow(c.row, c.fraction));
        EXPECT_EQ(row, c.expectedRow) << "row " << c.row << " at " << c.fraction;
        EXPECT_EQ(operation, c.expected) << "row " << c.row << " at " << c.fraction;
    }
    // Below the last row, on the empty part of the table: after the last row.
    const auto [row, operation] = table_.proposedDrop(QPoint(10, table_.viewport()->height() - 2));
    EXPECT_EQ(row, 3);
    EXPECT_EQ(operation, DropOperation::Above);
}

TEST_F(FolderTableViewTest, AsksItsDataSourceWhileDraggingAndOnRelease)
{
    const QPoint between = inRow(1, 0.0);
    QDragEnterEvent enter(between, Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(between, Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &move);
    EXPECT_TRUE(move.isAccepted());
    QDropEvent drop(between, Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Enter, move and drop together ask for one validation and one acceptance; asking again for
    // the same spot would fail here.
    ASSERT_EQ(source_.validated.size(), 1);
    ASSERT_EQ(source_.accepted.size(), 1);
    EXPECT_EQ(source_.accepted[0], std::make_pair(1, DropOperation::Above));

    source_.allow = false;
    QDragEnterEvent again(inRow(1, 0.5), Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &again);
    QDragMoveEvent refused(inRow(1, 0.5), Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    // The list still holds the (1, Above) entry from the first drag, hence last(). The middle of
    // row 1 is a drop onto the row, not between rows.
    EXPECT_EQ(source_.validated.last(), std::make_pair(1, DropOperation::On));
}

TEST_F(FolderTableViewTest, UnsortedDropShowsALineSortedDropFramesTheTable)
{
    // Enters and moves at one position and returns whether the move was accepted. No leave is
    // sent, so the indicator stays up for the checks that follow.
    auto dragOver = [&](const QPoint &pos) {
        QDragEnterEvent enter(pos, Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(table_.viewport(), &enter);
        QDragMoveEvent move(pos, Qt::CopyAction, &drag_, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(table_.viewport(), &move);
        return move.isAccepted();
    };
    ASSERT_TRUE(dragOver(inRow(1, 0.0)));
    EXPECT_FALSE(table_.dropIndicatorFramesTable());
    // The line starts at the top of row 1, the gap that the drop would fill, and is two pixels
    // high.
    EXPECT_EQ(table_.dropIndicator().top(), table_.visualRect(model_.index(1, 0)).top());
    EXPECT_EQ(table_.dropIndicator().height(), 2);

    // Sorted, the folder lands where the sort puts it, not between these rows.
    table_.setSortingEnabled(true);
    table_.sortByColumn(0, Qt::DescendingOrder);
    ASSERT_TRUE(dragOver(inRow(1, 0.0)));
    EXPECT_TRUE(table_.dropIndicatorFramesTable());
    EXPECT_EQ(table_.dropIndicator(), table_.viewport()->rect());

    // Leaving must clear the indicator, or the frame would stay drawn after the drag has gone
    // elsewhere.
    QDragLeaveEvent leave;
    QApplication::sendEvent(table_.viewport(), &leave);
    EXPECT_TRUE(table_.dropIndicator().isNull());
}

// Clicks on the header as a user makes them: ascending, descending, and back
// to the order of the list itself.
TEST(FolderTableViewSortTest, ThirdHeaderClickGoesBackToListOrder)
{
    QStandardItemModel list;
    for (const char *folder : {"/b", "/c", "/a"})
        list.appendRow(new QStandardItem(QString::fromLatin1(folder)));
    // QStandardItemModel sorts by moving its own rows, which would lose the list's order. The
    // proxy sorts a mapping instead, so the original order is still there to go back to.
    QSortFilterProxyModel arranged;
    arranged.setSourceModel(&list);
    FolderTableView table;
    table.setModel(&arranged);
    table.setSortingEnabled(true);
    // Enabling sorting sorts at once by the header's current section. Column -1 undoes that, so
    // the test starts from the source order /b, /c, /a.
    table.sortByColumn(-1, Qt::AscendingOrder);
    table.resize(400, 300);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

    // Reads through the proxy, so it gives the order on screen rather than that of the list.
    auto shown = [&] {
        QStringList rows;
        for (int row = 0; row < arranged.rowCount(); ++row)
            rows.append(arranged.index(row, 0).data().toString());
        return rows;
    };
    QHeaderView *header = table.horizontalHeader();
    // The middle of the section, away from its edges, where a press could start a column resize
    // instead of a sort.
    const QPoint section(header->sectionViewportPosition(0) + header->sectionSize(0) / 2,
                         header->height() / 2);

    EXPECT_EQ(shown(), QStringList({"/b", "/c", "/a"}));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(shown(), QStringList({"/a", "/b", "/c"}));
    EXPECT_TRUE(table.isShownSorted());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(shown(), QStringList({"/c", "/b", "/a"}));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(shown(), QStringList({"/b", "/c", "/a"}));
    EXPECT_FALSE(table.isShownSorted());
}

TEST_F(FolderTableViewTest, IgnoresDragsOfOtherTypes)
{
    QMimeData text;
    text.setText(QStringLiteral("/tmp"));
    QDragMoveEvent move(inRow(0, 0.0), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &move);
    EXPECT_FALSE(move.isAccepted());
    // Refusing the move is not enough: the data source must not even be asked about a type that
    // was not registered.
    EXPECT_TRUE(source_.validated.isEmpty());
}

TEST_F(FolderTableViewTest, DoubleClickOnARowRunsTheAction)
{
    int runs = 0;
    table_.setDoubleAction([&](QObject *sender) {
        EXPECT_EQ(sender, &table_);
        ++runs;
    });
    // The double click is sent on its own, without the press and release that come before a real
    // one, so the count reflects this event alone.
    QMouseEvent onRow(QEvent::MouseButtonDblClick, inRow(1, 0.5),
                      table_.viewport()->mapToGlobal(inRow(1, 0.5)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(table_.viewport(), &onRow);
    EXPECT_EQ(runs, 1);
}

} // namespace
