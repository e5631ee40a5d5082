#include "report/ReportFanOut.h"

#include "platform/desktop/DesktopNotifier.h"
#include "platform/store/DefaultsKey.h"
#include "support/CountingBeeper.h"
#include "support/MemoryUserDefaults.h"
#include "support/NullServices.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace {

const QString folder = QStringLiteral("/w/storefront");

// What a notification service leaves on screen, by the notifier's own
// promise: a report under a key (a source, a folder's summary) takes the
// place of that key's earlier one, a withdrawal takes it away, and a report
// without a key stands alone. The fan-out's seam to the desktop, whose real
// side the desktop tests drive.
class ScreenNotifier : public DesktopNotifier {
public:
    void registerApplication(const QString &) override {}
    void postNotification(const QString &title, const std::optional<QString> &description, const QString &,
                          const std::optional<QByteArray> &, int, bool isSticky,
                          const QVariant &context) override
    {
        QString text = title;
        if (description && !description->isEmpty())
            text += QStringLiteral(": ") + *description;
        if (isSticky)
            text += QStringLiteral(" (sticky)");
        const QString key = keyOf(context);
        withdraw(key);
        screen_.push_back({key.isEmpty() ? QStringLiteral("#%1").arg(++loose_) : key, text});
    }
    void withdrawNotification(const QVariant &context) override { withdraw(keyOf(context)); }

    QStringList screen() const
    {
        QStringList texts;
        for (const auto &[key, text] : screen_)
            texts.append(text);
        texts.sort();
        return texts;
    }

private:
    static QString keyOf(const QVariant &context)
    {
        if (context.typeId() == QMetaType::QVariantMap)
            return context.toMap().value(QStringLiteral("kind")).toString() + QLatin1Char(':') +
                   context.toMap().value(QStringLiteral("folder")).toString();
        return context.toString();
    }
    void withdraw(const QString &key)
    {
        if (key.isEmpty())
            return;
        std::erase_if(screen_, [&](const auto &shown) { return shown.first == key; });
    }

    std::vector<std::pair<QString, QString>> screen_;
    int loose_ = 0;
};

QString sourceNamed(int n)
{
    return folder + QStringLiteral("/m%1.coffee").arg(n);
}

// A file's report as the compile layer makes it: a failure is sticky, beeps,
// and points into its source.
Report outcome(int n, bool fails)
{
    Report report;
    report.source = sourceNamed(n);
    report.outcome = fails ? Report::Outcome::Failed : Report::Outcome::Succeeded;
    report.message = fails ? QStringLiteral("m%1.coffee:1:1: error: unexpected ->").arg(n) : report.source;
    if (fails)
        report.location = SourceLocation{0, 10, report.source, {1, 1}, true};
    report.isSticky = fails;
    report.beeps = fails;
    return report;
}

class FanOut : public ::testing::Test {
protected:
    FanOut() { fanOut_.setDefaults(&defaults_); }

    // A scan of files of folder as a batch reports it: each file's outcome in
    // turn ("ok" or "fail"), and the summary last; one file is no scan.
    void scan(const std::vector<bool> &failing)
    {
        const int count = int(failing.size());
        if (count > 1)
            fanOut_.beginScan(folder, count);
        ScanSummary summary{folder, QStringLiteral("storefront")};
        for (int i = 0; i < count; ++i) {
            Report report = outcome(i, failing[i]);
            if (count > 1)
                report.inScanOf = folder;
            fanOut_.report(report);
            ++(failing[i] ? summary.failed : summary.succeeded);
        }
        if (count > 1)
            fanOut_.endScan(summary);
    }
    static std::vector<bool> failingFirst(int count, int failures)
    {
        std::vector<bool> failing(count, false);
        for (int i = 0; i < failures; ++i)
            failing[i] = true;
        return failing;
    }

    nullparts::Set quiet_;
    ScreenNotifier screen_;
    CountingBeeper beeper_;
    MemoryUserDefaults defaults_;
    ReportFanOut fanOut_{&screen_, &quiet_.images, &beeper_, &quiet_.console};
};

struct ScanCase {
    const char *name;
    int files;
    int failures;
    std::vector<const char *> screen;
};

void PrintTo(const ScanCase &row, std::ostream *out)
{
    *out << row.name;
}

QStringList sorted(const std::vector<const char *> &texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    list.sort();
    return list;
}

class ScanOnScreen : public FanOut, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanOnScreen, ShowsWhatAPersonCanReadAndBeepsOnceAtMost)
{
    const ScanCase &row = GetParam();
    scan(failingFirst(row.files, row.failures));
    EXPECT_EQ(screen_.screen(), sorted(row.screen));
    EXPECT_EQ(beeper_.beeps, row.failures > 0 ? 1 : 0);
    // A click on a failure on screen opens its source where it broke; one
    // folded into the last line has no notification to click.
    for (int i = 0; i < row.failures; ++i)
        EXPECT_EQ(fanOut_.failurePosition(sourceNamed(i)).has_value(), i < ReportFanOut::failuresShown) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanOnScreen,
    ::testing::Values(ScanCase{"OneFileKeepsItsOwn", 1, 0, {"Compile Succeeded: /w/storefront/m0.coffee"}},
                      ScanCase{"AFewFilesKeepTheirOwn",
                               3,
                               2,
                               {"Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Succeeded: /w/storefront/m2.coffee"}},
                      ScanCase{
                          "ManySucceededShowTheSummaryAlone", 200, 0, {"Compiled 200 files in storefront"}},
                      ScanCase{"AFailureShowsBesideTheSummary",
                               200,
                               1,
                               {"Compiled 200 files in storefront: 199 succeeded, 1 failed",
                                "Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)"}},
                      ScanCase{"FifteenFailuresShowFiveAndOneLineForTheRest",
                               20,
                               15,
                               {"Compiled 20 files in storefront: 5 succeeded, 15 failed",
                                "Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: m2.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: m3.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: m4.coffee:1:1: error: unexpected -> (sticky)",
                                "Compile Failed: and 10 more failed — see the log (sticky)"}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// What stays up follows the sources: the next scan's summary takes the
// place of the first, the failures of sources that now compile go though
// their successes are folded, and the line of the rest goes once none is left
// out.
TEST_F(FanOut, TheNextScanReplacesTheSummaryAndClosesWhatNowCompiles)
{
    scan(failingFirst(20, 8));
    scan(failingFirst(20, 2));
    EXPECT_EQ(screen_.screen(),
              (QStringList{QStringLiteral("Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)"),
                           QStringLiteral("Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)"),
                           QStringLiteral("Compiled 20 files in storefront: 18 succeeded, 2 failed")}));
    EXPECT_FALSE(fanOut_.failurePosition(sourceNamed(2)).has_value());
    EXPECT_EQ(beeper_.beeps, 2) << "one beep a scan with failures";

    // A single save of a broken file is shown on its own, beside the summary.
    fanOut_.report(outcome(0, false));
    EXPECT_EQ(screen_.screen(),
              (QStringList{QStringLiteral("Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)"),
                           QStringLiteral("Compile Succeeded: /w/storefront/m0.coffee"),
                           QStringLiteral("Compiled 20 files in storefront: 18 succeeded, 2 failed")}));
}

// The line of failures not shown one by one stays true as the sources it
// stands for are fixed later, one by one or in scans of any size: its count
// follows them, and it goes once none is left. A failure among those shown
// that is fixed leaves the count as it is.
struct LaterStep {
    std::vector<int> sources;
    bool fails;
};

struct HiddenCase {
    const char *name;
    std::vector<LaterStep> later;
    // The line on screen afterwards; empty for none.
    const char *line;
    qsizetype hidden;
};

void PrintTo(const HiddenCase &row, std::ostream *out)
{
    *out << row.name;
}

class HiddenFailures : public FanOut, public ::testing::WithParamInterface<HiddenCase> {
protected:
    // A save of one source is reported alone; of several, as a scan.
    void save(const LaterStep &step)
    {
        const int count = int(step.sources.size());
        if (count > 1)
            fanOut_.beginScan(folder, count);
        ScanSummary summary{folder, QStringLiteral("storefront")};
        for (const int n : step.sources) {
            Report report = outcome(n, step.fails);
            if (count > 1)
                report.inScanOf = folder;
            fanOut_.report(report);
            ++(step.fails ? summary.failed : summary.succeeded);
        }
        if (count > 1)
            fanOut_.endScan(summary);
    }
    QStringList lines() const { return screen_.screen().filter(QStringLiteral("more failed")); }
};

TEST_P(HiddenFailures, KeepTheirLineTrue)
{
    const HiddenCase &row = GetParam();
    // m0 to m4 shown one by one, m5 to m14 counted in the line.
    scan(failingFirst(20, 15));
    ASSERT_EQ(lines(),
              QStringList{QStringLiteral("Compile Failed: and 10 more failed — see the log (sticky)")});
    for (const LaterStep &step : row.later)
        save(step);
    if (*row.line)
        EXPECT_EQ(lines(), QStringList{QString::fromUtf8(row.line)});
    else
        EXPECT_EQ(lines(), QStringList());
    EXPECT_EQ(fanOut_.holdings().hiddenFailures, row.hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Fixes, HiddenFailures,
    ::testing::Values(HiddenCase{"AHiddenOneFixedAlone",
                                 {{{5}, false}},
                                 "Compile Failed: and 9 more failed — see the log (sticky)",
                                 9},
                      HiddenCase{"AShownOneFixedLeavesTheCount",
                                 {{{0}, false}},
                                 "Compile Failed: and 10 more failed — see the log (sticky)",
                                 10},
                      HiddenCase{"HiddenOnesFixedInASmallScan",
                                 {{{5, 6, 7}, false}},
                                 "Compile Failed: and 7 more failed — see the log (sticky)",
                                 7},
                      HiddenCase{"AHiddenOneBrokenAgainAloneIsShownAndCountedOut",
                                 {{{5}, true}},
                                 "Compile Failed: and 9 more failed — see the log (sticky)",
                                 9},
                      HiddenCase{"TheSameFailuresScannedAgainAreNotCountedTwice",
                                 {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true}},
                                 "Compile Failed: and 10 more failed — see the log (sticky)",
                                 10},
                      HiddenCase{"AllFixedOneByOne",
                                 {{{5}, false},
                                  {{6}, false},
                                  {{7}, false},
                                  {{8}, false},
                                  {{9}, false},
                                  {{10}, false},
                                  {{11}, false},
                                  {{12}, false},
                                  {{13}, false},
                                  {{14}, false}},
                                 "",
                                 0},
                      HiddenCase{
                          "AllFixedInAScanOfMany", {{{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false}}, "", 0}),
    [](const ::testing::TestParamInfo<HiddenCase> &info) { return std::string(info.param.name); });

// A long day of saves over many sources, broken and fixed in scans and one
// by one, leaves the fan-out holding only what is still on screen; once
// every source compiles, nothing.
TEST_F(FanOut, ALongRunOfSavesComesBackToWhereItStarted)
{
    const int sources = 300;
    for (int round = 0; round < 4; ++round) {
        std::vector<bool> failing(sources);
        for (int i = 0; i < sources; ++i)
            failing[i] = (i + round) % 3 == 0;
        scan(failing);
        for (int i = round; i < sources; i += 7)
            fanOut_.report(outcome(i, round % 2 == 0));
    }
    const ReportFanOut::Holdings middle = fanOut_.holdings();
    EXPECT_GT(middle.failurePositions, 0);
    EXPECT_GT(middle.hiddenFailures, 0);

    scan(std::vector<bool>(sources, false));
    const ReportFanOut::Holdings end = fanOut_.holdings();
    EXPECT_EQ(end.failurePositions, 0);
    EXPECT_EQ(end.scans, 0);
    EXPECT_EQ(end.foldersWithHiddenFailures, 0);
    EXPECT_EQ(end.hiddenFailures, 0);
    EXPECT_EQ(screen_.screen(), QStringList{QStringLiteral("Compiled 300 files in storefront")});
}

// Several folders' batches run at once: each scan is folded on its own.
TEST_F(FanOut, ScansOfTwoFoldersAtOnceKeepTheirOwnCounts)
{
    const QString other = QStringLiteral("/w/admin");
    fanOut_.beginScan(folder, 4);
    fanOut_.beginScan(other, 4);
    for (int i = 0; i < 4; ++i) {
        Report mine = outcome(i, i == 0);
        mine.inScanOf = folder;
        fanOut_.report(mine);
        Report theirs = outcome(10 + i, true);
        theirs.inScanOf = other;
        fanOut_.report(theirs);
    }
    fanOut_.endScan({folder, QStringLiteral("storefront"), 3, 1});
    fanOut_.endScan({other, QStringLiteral("admin"), 0, 4});
    const QStringList shown = screen_.screen();
    EXPECT_TRUE(shown.contains(QStringLiteral("Compiled 4 files in storefront: 3 succeeded, 1 failed")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Compiled 4 files in admin: 0 succeeded, 4 failed")));
    EXPECT_EQ(shown.size(), 2 + 5) << shown.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(beeper_.beeps, 2);
}

// The three switches, absent meaning on, each read when a report comes.
struct SwitchCase {
    const char *name;
    std::optional<bool> successes;
    std::optional<bool> failures;
    std::optional<bool> beep;
    std::vector<const char *> screen;
    int beeps;
};

void PrintTo(const SwitchCase &row, std::ostream *out)
{
    *out << row.name;
}

class Switches : public FanOut, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, DecideWhatReachesTheDesktop)
{
    const SwitchCase &row = GetParam();
    const std::pair<QString, std::optional<bool>> switches[] = {{DefaultsKey::notifySuccesses, row.successes},
                                                                {DefaultsKey::notifyFailures, row.failures},
                                                                {DefaultsKey::beepOnFailure, row.beep}};
    for (const auto &[key, value] : switches)
        if (value)
            defaults_.setBool(key, *value);

    // A failure on screen, then a save that fixes it, a broken save of another
    // file, and a scan of many with failures beyond those shown one by one.
    fanOut_.report(outcome(40, true));
    fanOut_.report(outcome(40, false));
    fanOut_.report(outcome(41, true));
    scan(failingFirst(10, 7));
    EXPECT_EQ(screen_.screen(), sorted(row.screen));
    EXPECT_EQ(beeper_.beeps, row.beeps);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Switches,
    ::testing::Values(SwitchCase{"AllAbsent",
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt,
                                 {"Compile Succeeded: /w/storefront/m40.coffee",
                                  "Compile Failed: m41.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compiled 10 files in storefront: 3 succeeded, 7 failed",
                                  "Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m2.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m3.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m4.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: and 2 more failed — see the log (sticky)"},
                                 3},
                      SwitchCase{"SuccessesOff",
                                 false,
                                 true,
                                 true,
                                 {"Compile Failed: m41.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m2.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m3.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m4.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: and 2 more failed — see the log (sticky)"},
                                 3},
                      SwitchCase{"FailuresOff",
                                 true,
                                 false,
                                 std::nullopt,
                                 {"Compile Succeeded: /w/storefront/m40.coffee",
                                  "Compiled 10 files in storefront: 3 succeeded, 7 failed"},
                                 3},
                      SwitchCase{"BeepOff",
                                 std::nullopt,
                                 std::nullopt,
                                 false,
                                 {"Compile Succeeded: /w/storefront/m40.coffee",
                                  "Compile Failed: m41.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compiled 10 files in storefront: 3 succeeded, 7 failed",
                                  "Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m1.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m2.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m3.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: m4.coffee:1:1: error: unexpected -> (sticky)",
                                  "Compile Failed: and 2 more failed — see the log (sticky)"},
                                 0},
                      SwitchCase{"AllOff", false, false, false, {}, 0}),
    [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

// A switch turned off between two reports counts from the next one on.
TEST_F(FanOut, ASwitchCountsFromTheNextReport)
{
    fanOut_.report(outcome(0, true));
    defaults_.setBool(DefaultsKey::notifyFailures, false);
    defaults_.setBool(DefaultsKey::beepOnFailure, false);
    fanOut_.report(outcome(1, true));
    EXPECT_EQ(screen_.screen(),
              QStringList{QStringLiteral("Compile Failed: m0.coffee:1:1: error: unexpected -> (sticky)")});
    EXPECT_EQ(beeper_.beeps, 1);
}

} // namespace
