/*
 * Tests a list controller that keeps one set of folder records in two orders: the stored content,
 * and an arranged view that can be sorted and carries the selection. The fixture builds records
 * over folders in a temporary directory, hands their ownership to the controller, then compares
 * folder names or record pointers read back from both orders. Model testers watch both models
 * during each test, and their complaints travel through the Qt message handler into a shared list
 * that is checked at teardown. Tests whose outcome depends on the sorting run once for each
 * arrangement.
 */
#include "app/WatcherListController.h"
#include "app/WatcherListModel.h"
#include "support/CompileWait.h"
#include "support/TestServices.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The model testers report through warnings; every one of them fails the test.
QStringList modelFailures;
// Set by SetUp when the collector goes in, used to pass messages on, and put back by TearDown.
QtMessageHandler previousHandler = nullptr;

// Qt takes a plain function as message handler, so the findings go to a variable at namespace
// scope instead of a fixture member. A tester in warning mode marks its reports with "FAIL!",
// which tells them from other warnings.
void collectModelFailures(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && message.contains(QLatin1String("FAIL!")))
        modelFailures.append(message);
    // Every message is passed on, matched or not, so the log stays complete.
    previousHandler(type, context, message);
}

enum class Arrangement { Unsorted, Ascending, Descending };

// The text becomes the last part of a test's name, so each value needs its own, made of letters
// and digits only.
const char *nameOf(Arrangement arrangement)
{
    switch (arrangement) {
    case Arrangement::Unsorted:
        return "Unsorted";
    case Arrangement::Ascending:
        return "Ascending";
    case Arrangement::Descending:
        return "Descending";
    }
    return "";
}

} // namespace

// Real records over empty folders: with nothing to compile, building one is
// quick, and the list holds what a user's list would hold.
class WatcherListControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        modelFailures.clear();
        // The handler goes in before the testers are built, because a tester already checks its
        // model in its constructor.
        previousHandler = qInstallMessageHandler(collectModelFailures);
        contentTester_ = std::make_unique<QAbstractItemModelTester>(
            paths_.contentModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
        // The sorted view gets a tester of its own, so a wrong signal shows up in the layer that
        // sent it.
        arrangedTester_ = std::make_unique<QAbstractItemModelTester>(
            paths_.arrangedModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
    }

    void TearDown() override
    {
        // The testers go first, while the collector is still installed; the list is judged last,
        // when nothing can add to it.
        arrangedTester_.reset();
        contentTester_.reset();
        qInstallMessageHandler(previousHandler);
        EXPECT_TRUE(modelFailures.isEmpty()) << modelFailures.join(QLatin1Char('\n')).toStdString();
    }

    QString folder(const QString &name) const { return root_.path() + QLatin1Char('/') + name; }

    // Calling it twice with one name works: mkpath accepts a folder that exists, and the result is
    // a second, separate record on the same path.
    std::unique_ptr<Watcher> record(const QString &name)
    {
        QDir().mkpath(folder(name));
        return compiledRecord(QUrl::fromLocalFile(folder(name)), test_.services());
    }

    // Keeps the order of the names and builds one record per entry, duplicates included.
    std::vector<std::unique_ptr<Watcher>> records(const QStringList &names)
    {
        std::vector<std::unique_ptr<Watcher>> list;
        for (const QString &name : names)
            list.push_back(record(name));
        return list;
    }

    // The folder names of records, relative to the temporary root.
    QStringList names(const QList<Watcher *> &list) const
    {
        QStringList result;
        for (const Watcher *watcher : list)
            result.append(QDir(root_.path()).relativeFilePath(watcher->path()));
        return result;
    }

    // Column -1 means no sort column, which brings the rows back to content order.
    void arrange(Arrangement arrangement)
    {
        switch (arrangement) {
        case Arrangement::Unsorted:
            paths_.arrangedModel()->sort(-1);
            break;
        case Arrangement::Ascending:
            paths_.arrangedModel()->sort(0, Qt::AscendingOrder);
            break;
        case Arrangement::Descending:
            paths_.arrangedModel()->sort(0, Qt::DescendingOrder);
            break;
        }
    }

    // Adds to the selection rather than replacing it, so several calls build up a multiple
    // selection. The row counts in the displayed order, and the Rows flag extends the selection
    // across all columns.
    void select(int displayedRow)
    {
        paths_.selectionModel()->select(paths_.arrangedModel()->index(displayedRow, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Members are destroyed in reverse order: the controller and the records it owns go before the
    // services those records were built with, and the folders go last.
    QTemporaryDir root_;
    TestServices test_;
    WatcherListController paths_;
    std::unique_ptr<QAbstractItemModelTester> contentTester_;
    std::unique_ptr<QAbstractItemModelTester> arrangedTester_;
};

TEST_F(WatcherListControllerTest, AppendsOneOrSeveralInContentOrder)
{
    // Counts insertions by signal: one for "b", one for the three together, and none for the empty
    // list.
    QSignalSpy inserted(paths_.contentModel(), &QAbstractItemModel::rowsInserted);
    paths_.addObject(record(QStringLiteral("b")));
    paths_.addObjects(records({QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("c")}));
    paths_.addObjects({});

    EXPECT_EQ(names(paths_.content()), QStringList({"b", "c", "a", "c"}));
    // The several come in one step: the rows 1 to 3 at once.
    ASSERT_EQ(inserted.size(), 2);
    // The signal's arguments are parent, first row and last row, so 1 and 2 index the ends of the
    // range.
    EXPECT_EQ(inserted[1][1].toInt(), 1);
    EXPECT_EQ(inserted[1][2].toInt(), 3);
    // The same folder twice is two records.
    EXPECT_NE(paths_.content()[1], paths_.content()[3]);
}

TEST_F(WatcherListControllerTest, ShowsEachRecordsFolderInTheFirstColumn)
{
    paths_.addObject(record(QStringLiteral("with blank")));
    QAbstractItemModel *table = paths_.arrangedModel();
    ASSERT_EQ(table->columnCount(), 5);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Folder"));
    EXPECT_EQ(table->index(0, 0).data(Qt::DisplayRole).toString(), folder(QStringLiteral("with blank")));
    // The tip's first line; the next says which compiler compiles it.
    EXPECT_EQ(table->index(0, 0).data(Qt::ToolTipRole).toString().section(QLatin1Char('\n'), 0, 0),
              folder(QStringLiteral("with blank")));
}

TEST_F(WatcherListControllerTest, RemovesExactlyTheGivenRecords)
{
    paths_.addObjects(records({"a", "b", "a", "c", "d", "e"}));
    const QList<Watcher *> before = paths_.content();
    QSignalSpy removed(paths_.contentModel(), &QAbstractItemModel::rowsRemoved);

    // Two runs of rows, and one "a" of two: the other "a" stays.
    paths_.removeObjects({before[4], before[0], before[1], before[5]});
    // The rows were given as 4, 0, 1, 5, out of order; rows 0 to 1 and 4 to 5 go, which leaves the
    // second "a" and "c".
    EXPECT_EQ(paths_.content(), QList<Watcher *>({before[2], before[3]}));
    // One signal for each run of neighbouring rows, not one for each record.
    EXPECT_EQ(removed.size(), 2);

    removed.clear();
    paths_.removeObjects({});
    // A record that was never in the list must be ignored without a signal. It stays alive in the
    // inner scope until the call is over.
    Watcher *stranger = nullptr;
    {
        std::unique_ptr<Watcher> outside = record(QStringLiteral("outside"));
        stranger = outside.get();
        paths_.removeObjects({stranger});
    }
    EXPECT_EQ(paths_.content(), QList<Watcher *>({before[2], before[3]}));
    EXPECT_EQ(removed.size(), 0);

    paths_.removeObjects(paths_.content());
    EXPECT_TRUE(paths_.content().isEmpty());
    EXPECT_EQ(paths_.arrangedModel()->rowCount(), 0);
}

// Joins the fixture with an arrangement as parameter, so the bodies below can read it through
// GetParam().
class ArrangementTest : public WatcherListControllerTest,
                        public ::testing::WithParamInterface<Arrangement> {};

TEST_P(ArrangementTest, ShowsTheContentInTheArrangedOrder)
{
    paths_.addObjects(records({"b", "d", "a", "c"}));
    arrange(GetParam());
    const QStringList expected = GetParam() == Arrangement::Unsorted    ? QStringList{"b", "d", "a", "c"}
                                 : GetParam() == Arrangement::Ascending ? QStringList{"a", "b", "c", "d"}
                                                                        : QStringList{"d", "c", "b", "a"};
    EXPECT_EQ(names(paths_.arrangedObjects()), expected);
    // Sorting shows; it never reorders what is stored and watched.
    EXPECT_EQ(names(paths_.content()), QStringList({"b", "d", "a", "c"}));
    // Whatever joins the list later takes its sorted place at once.
    paths_.addObject(record(QStringLiteral("e")));
    // "e" comes after "a" to "d", so it belongs at the end when ascending and at the front when
    // descending.
    if (GetParam() == Arrangement::Ascending) {
        EXPECT_EQ(names(paths_.arrangedObjects()).last(), QStringLiteral("e"));
    }
    if (GetParam() == Arrangement::Descending) {
        EXPECT_EQ(names(paths_.arrangedObjects()).first(), QStringLiteral("e"));
    }
}

TEST_P(ArrangementTest, InsertsAtADisplayedIndex)
{
    const struct {
        // The second number counts only when unsorted. An index past the end, 99, lands behind the
        // four records at row 4, and -1 lands at row 0.
        int displayedIndex;
        int unsortedContentRow;
    } cases[] = {{0, 0}, {2, 2}, {4, 4}, {99, 4}, {-1, 0}};
    for (const auto &c : cases) {
        // Each case starts again from four records, so the expected rows don't depend on the case
        // before.
        paths_.removeObjects(paths_.content());
        paths_.addObjects(records({"b", "d", "a", "c"}));
        arrange(GetParam());
        // The raw pointer is kept to find this very record afterwards; ownership goes straight
        // back into a unique_ptr for the call.
        Watcher *inserted = record(QStringLiteral("new")).release();
        paths_.insertObjectAtArrangedObjectIndex(std::unique_ptr<Watcher>(inserted), c.displayedIndex);

        // Unsorted the displayed order is the content order; sorted, the
        // record goes to the end of the content and the sort shows it.
        const int contentRow = GetParam() == Arrangement::Unsorted ? c.unsortedContentRow : 4;
        EXPECT_EQ(paths_.content().indexOf(inserted), contentRow) << "index " << c.displayedIndex;
        if (GetParam() == Arrangement::Unsorted) {
            EXPECT_EQ(paths_.arrangedObjects().indexOf(inserted), contentRow);
        }
        // "new" sorts behind "a" to "d", so its displayed row is 4 ascending and 0 descending,
        // whatever index was asked for.
        if (GetParam() == Arrangement::Ascending) {
            EXPECT_EQ(paths_.arrangedObjects().indexOf(inserted), 4);
        }
        if (GetParam() == Arrangement::Descending) {
            EXPECT_EQ(paths_.arrangedObjects().indexOf(inserted), 0);
        }
    }
}

// A drop inserts its folders one by one at consecutive displayed positions;
// they must stay together, in the dropped order, in the list that is stored.
TEST_P(ArrangementTest, KeepsTheFoldersOfOneDropTogetherInDroppedOrder)
{
    paths_.addObjects(records({"b", "d", "a", "c"}));
    arrange(GetParam());
    const QStringList dropped{"zeta", "alpha", "mu"};
    // The three go to displayed positions 2, 3 and 4; unsorted, that is between "d" and "a".
    int position = 2;
    for (const QString &name : dropped)
        paths_.insertObjectAtArrangedObjectIndex(record(name), position++);

    const QStringList content = names(paths_.content());
    const qsizetype first = content.indexOf(QStringLiteral("zeta"));
    // Stops here if "zeta" is missing, since the slice below needs a real starting row.
    ASSERT_GE(first, 0);
    EXPECT_EQ(content.mid(first, 3), dropped) << content.join(QLatin1Char(' ')).toStdString();
    if (GetParam() == Arrangement::Unsorted) {
        EXPECT_EQ(names(paths_.arrangedObjects()), QStringList({"b", "d", "zeta", "alpha", "mu", "a", "c"}));
    }
}

TEST_P(ArrangementTest, GivesTheSelectionInDisplayedOrder)
{
    paths_.addObjects(records({"b", "d", "a", "c"}));
    arrange(GetParam());
    // Selected out of order on purpose: the result must follow the displayed rows 0, 2, 3, not the
    // order of the calls.
    select(3);
    select(0);
    select(2);
    const QList<Watcher *> arranged = paths_.arrangedObjects();
    EXPECT_EQ(paths_.selectedObjects(), QList<Watcher *>({arranged[0], arranged[2], arranged[3]}));

    // The selection follows its records when the order changes under it.
    const QList<Watcher *> selected = paths_.selectedObjects();
    // Picks an order other than the current one. From ascending, the selected "a", "c", "d" must
    // come back as "d", "c", "a".
    arrange(GetParam() == Arrangement::Descending ? Arrangement::Ascending : Arrangement::Descending);
    QList<Watcher *> expected;
    for (Watcher *watcher : paths_.arrangedObjects()) {
        if (selected.contains(watcher))
            expected.append(watcher);
    }
    EXPECT_EQ(paths_.selectedObjects(), expected);
    // Catches a selection that lost or gained a record during the sort.
    EXPECT_EQ(paths_.selectedObjects().size(), 3);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, ArrangementTest,
                         ::testing::Values(Arrangement::Unsorted, Arrangement::Ascending,
                                           Arrangement::Descending),
                         [](const ::testing::TestParamInfo<Arrangement> &info) {
                             return nameOf(info.param);
                         });

TEST_F(WatcherListControllerTest, RemovingSelectedRecordsLeavesNoSelectionBehind)
{
    paths_.addObjects(records({"b", "d", "a", "c"}));
    arrange(Arrangement::Ascending);
    select(1);
    select(2);
    paths_.removeObjects(paths_.selectedObjects());
    // Ascending, the displayed rows 1 and 2 are "b" and "c", which sit at content rows 0 and 3.
    // Taking displayed rows for content rows would remove "d" and "a" instead.
    EXPECT_EQ(names(paths_.content()), QStringList({"d", "a"}));
    EXPECT_TRUE(paths_.selectedObjects().isEmpty());
}

// The folder table as the main window sets it up: a click on the column header
// sorts, a second click turns the order round, and the content stays as it was.
TEST_F(WatcherListControllerTest, TheTableSortsByItsColumnWhenTheHeaderIsClicked)
{
    paths_.addObjects(records({"b", "d", "a", "c"}));
    QTableView table;
    table.setModel(paths_.arrangedModel());
    // setModel gives the view a selection model of its own, and setSelectionModel doesn't delete
    // the one it replaces, so the test does.
    QItemSelectionModel *own = table.selectionModel();
    table.setSelectionModel(paths_.selectionModel());
    delete own;
    // Enabling sorting sorts at once by the indicator's column; clearing the indicator first keeps
    // the content order until a click.
    table.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    table.setSortingEnabled(true);
    table.resize(400, 300);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    EXPECT_EQ(names(paths_.arrangedObjects()), QStringList({"b", "d", "a", "c"}));

    QHeaderView *header = table.horizontalHeader();
    // Section positions are in the header viewport's coordinates, so the click goes to the
    // viewport, at the middle of the first column.
    const QPoint middle(header->sectionViewportPosition(0) + header->sectionSize(0) / 2,
                        header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, middle);
    const QStringList firstClick = names(paths_.arrangedObjects());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, middle);
    const QStringList secondClick = names(paths_.arrangedObjects());

    // Either direction is accepted for the first click; what counts is that the second click gives
    // its exact mirror.
    EXPECT_TRUE(firstClick == QStringList({"a", "b", "c", "d"}) ||
                firstClick == QStringList({"d", "c", "b", "a"}))
        << firstClick.join(QLatin1Char(' ')).toStdString();
    QStringList reversed(firstClick.crbegin(), firstClick.crend());
    EXPECT_EQ(secondClick, reversed);
    EXPECT_EQ(names(paths_.content()), QStringList({"b", "d", "a", "c"}));
}
