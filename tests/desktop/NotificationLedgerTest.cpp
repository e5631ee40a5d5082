#include "desktop/NotificationLedger.h"

#include <QMap>
#include <QStringList>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

// A notification service as the ledger meets it: calls take effect in the
// order they are sent, and their answers come back later, in that order too.
// Its ids count from 1, also for a service that took a gone one's place, so
// that an id of the gone one names a notification of the new one.
class ServiceModel {
public:
    explicit ServiceModel(NotificationLedger &ledger) : ledger_(ledger) {}

    // "fail A" or "pass A", with "lost" after it for a call that fails before
    // reaching the service.
    void post(const QString &verb, const QString &source, bool lost)
    {
        const bool failed = verb == QLatin1String("fail");
        const QString description = QStringLiteral("%1 #%2").arg(source).arg(++saves_[source]);
        const QString text =
            (failed ? QStringLiteral("Compile Failed: ") : QStringLiteral("Compile Succeeded: ")) +
            description;
        const NotificationLedger::Posting posting = ledger_.post(source, failed, description);
        // The close goes out before the report, so the service does it first.
        if (posting.closeId != 0)
            screen_.remove(posting.closeId);
        if (lost) {
            pending_.push_back({posting.ticket, std::nullopt});
            return;
        }
        const uint id =
            posting.replacesId != 0 && screen_.contains(posting.replacesId) ? posting.replacesId : ++lastId_;
        screen_.insert(id, text);
        pending_.push_back({posting.ticket, id});
    }

    // What source shows is to go, with nothing in its place: it now compiles
    // and its success is not shown.
    void withdraw(const QString &source)
    {
        if (const uint id = ledger_.withdraw(source); id != 0)
            screen_.remove(id);
    }

    // Every answer due comes back.
    void settle()
    {
        while (!pending_.empty()) {
            const Pending answer = pending_.front();
            pending_.pop_front();
            const NotificationLedger::Answer answered = ledger_.answered(answer.ticket, answer.id);
            // An answer from a service that is gone reaches us all the same;
            // what it makes us close, we ask of the one there now.
            if (answered.closeId != 0)
                screen_.remove(answered.closeId);
            for (const NotificationLedger::Click &click : answered.clicks)
                clicks_.append(click.source + QStringLiteral(": ") + click.description);
        }
    }

    // The user clicks what source shows.
    void click(const QString &source)
    {
        const uint id = idOf(source);
        ASSERT_NE(id, 0u) << "nothing of " << source.toStdString() << " on screen";
        if (const std::optional<NotificationLedger::Click> click = ledger_.clicked(id))
            clicks_.append(click->source + QStringLiteral(": ") + click->description);
    }

    // The user closes what source shows; the service tells, or (told
    // false) has yet to tell when the next report goes out.
    void dismiss(const QString &source, bool told)
    {
        const uint id = idOf(source);
        ASSERT_NE(id, 0u) << "nothing of " << source.toStdString() << " on screen";
        screen_.remove(id);
        if (told)
            ledger_.closed(id);
        else
            untold_.push_back(id);
    }

    // The service closes what source shows (it timed out at once) and says
    // so before the answer that gives its id reaches us.
    void expire(const QString &source)
    {
        const uint id = idOf(source);
        ASSERT_NE(id, 0u) << "nothing of " << source.toStdString() << " on screen";
        screen_.remove(id);
        ledger_.closed(id);
    }

    // The closes the service had yet to tell of reach us.
    void tell()
    {
        for (const uint id : untold_)
            ledger_.closed(id);
        untold_.clear();
    }

    // The service goes and another takes its place, with nothing on screen;
    // answers still due from the gone one come later.
    void restart()
    {
        ledger_.forget();
        screen_.clear();
        untold_.clear();
        lastId_ = 0;
    }

    const QMap<uint, QString> &screen() const { return screen_; }
    // "source: description" of every click that was taken, in order.
    const QStringList &clicks() const { return clicks_; }

private:
    struct Pending {
        NotificationLedger::Ticket ticket;
        std::optional<uint> id;
    };

    uint idOf(const QString &source) const
    {
        for (auto it = screen_.begin(); it != screen_.end(); ++it)
            if (it.value().section(QStringLiteral(": "), 1).section(QLatin1Char(' '), 0, 0) == source)
                return it.key();
        return 0;
    }

    NotificationLedger &ledger_;
    QMap<uint, QString> screen_;
    std::deque<Pending> pending_;
    std::vector<uint> untold_;
    QStringList clicks_;
    QHash<QString, int> saves_;
    uint lastId_ = 0;
};

// Steps: "fail A" / "pass A" (add "lost" for a call that never reaches the
// service), "settle" (every answer comes back), "dismiss A" (the user closes
// what A shows and the service says so), "vanish A" (closed, and the service
// has yet to say so), "tell" (it says so now), "expire A" (the service
// closes it and says so before its id has reached us), "click A" (the user
// clicks what A shows, maybe before its id has reached us), "restart" (another service
// takes the place of this one), "withdraw A" (what A shows is to go, nothing
// taking its place).
struct LedgerCase {
    const char *name;
    std::vector<const char *> steps;
    // What stays on screen.
    std::vector<const char *> screen;
    // What the clicks were about, "source: description" in order.
    std::vector<const char *> clicks = {};
};

void PrintTo(const LedgerCase &row, std::ostream *out)
{
    *out << row.name;
}

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, LeavesOneNotificationASourceAndKnowsWhatAClickIsAbout)
{
    NotificationLedger ledger;
    ServiceModel service(ledger);
    for (const char *step : GetParam().steps) {
        const QStringList words = QString::fromUtf8(step).split(QLatin1Char(' '));
        const QString verb = words.value(0);
        if (verb == QLatin1String("settle"))
            service.settle();
        else if (verb == QLatin1String("dismiss") || verb == QLatin1String("vanish"))
            service.dismiss(words.value(1), verb == QLatin1String("dismiss"));
        else if (verb == QLatin1String("click"))
            service.click(words.value(1));
        else if (verb == QLatin1String("expire"))
            service.expire(words.value(1));
        else if (verb == QLatin1String("tell"))
            service.tell();
        else if (verb == QLatin1String("restart"))
            service.restart();
        else if (verb == QLatin1String("withdraw"))
            service.withdraw(words.value(1));
        else
            service.post(verb, words.value(1), words.value(2) == QLatin1String("lost"));
    }
    service.settle();

    QStringList expected;
    for (const char *text : GetParam().screen)
        expected.append(QString::fromUtf8(text));
    QStringList shown = service.screen().values();
    expected.sort();
    shown.sort();
    EXPECT_EQ(shown, expected);

    QStringList clicks;
    for (const char *click : GetParam().clicks)
        clicks.append(QString::fromUtf8(click));
    EXPECT_EQ(service.clicks(), clicks);

    // A click on what is up names its source and says what it shows; an id
    // that is not up means nothing.
    uint highest = 0;
    for (auto it = service.screen().begin(); it != service.screen().end(); ++it) {
        highest = qMax(highest, it.key());
        const std::optional<NotificationLedger::Click> click = ledger.clicked(it.key());
        ASSERT_TRUE(click.has_value()) << it.value().toStdString();
        const QString description = it.value().section(QStringLiteral(": "), 1);
        EXPECT_EQ(click->description, description);
        EXPECT_EQ(click->source, description.section(QLatin1Char(' '), 0, 0));
    }
    for (uint id = 1; id <= highest + 3; ++id) {
        if (!service.screen().contains(id)) {
            EXPECT_FALSE(ledger.clicked(id).has_value()) << "id " << id << " is not on screen";
        }
    }
    // Nothing due: what is kept is what is up, one entry a source, however
    // many sources and saves came; nothing up, nothing kept.
    const NotificationLedger::Holdings held = ledger.holdings();
    EXPECT_EQ(held.sources, service.screen().size());
    EXPECT_EQ(held.ids, service.screen().size());
    EXPECT_EQ(held.early, 0);
    EXPECT_EQ(held.unanswered, 0);
    EXPECT_EQ(ledger.isEmpty(), service.screen().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Ledger,
    ::testing::Values(
        LedgerCase{"FailedSavesLeaveTheLastOne",
                   {"fail A", "settle", "fail A", "settle", "fail A"},
                   {"Compile Failed: A #3"}},
        LedgerCase{"FailedSavesFasterThanTheServiceAnswers",
                   {"fail A", "fail A", "fail A", "fail A"},
                   {"Compile Failed: A #4"}},
        LedgerCase{
            "CompilingAgainClosesTheFailure", {"fail A", "settle", "pass A"}, {"Compile Succeeded: A #2"}},
        LedgerCase{
            "CompilingAgainBeforeTheFailureWasAnswered", {"fail A", "pass A"}, {"Compile Succeeded: A #2"}},
        LedgerCase{"APassIsClosedByTheNextPass", {"pass A", "settle", "pass A"}, {"Compile Succeeded: A #2"}},
        LedgerCase{"AFailureReplacesAPass", {"pass A", "settle", "fail A"}, {"Compile Failed: A #2"}},
        LedgerCase{"OtherSourcesStay",
                   {"fail A", "fail B", "settle", "pass A", "fail C", "settle", "fail B"},
                   {"Compile Succeeded: A #2", "Compile Failed: B #2", "Compile Failed: C #1"}},
        LedgerCase{"AFailureTheUserClosedMakesRoomForTheNext",
                   {"fail A", "settle", "dismiss A", "fail A", "settle", "fail A"},
                   {"Compile Failed: A #3"}},
        LedgerCase{"ALateWordOfAClosedOneLeavesItsSuccessorBe",
                   {"fail A", "settle", "vanish A", "fail A", "settle", "tell", "fail A"},
                   {"Compile Failed: A #3"}},
        LedgerCase{"EverythingClosedLeavesNothingKept",
                   {"fail A", "pass B", "settle", "dismiss A", "dismiss B"},
                   {}},
        LedgerCase{"AReportThatNeverArrivedLeavesNothingKept", {"fail A lost"}, {}},
        LedgerCase{"ACloseBeforeTheIdLeavesNothingKept", {"fail A", "expire A"}, {}},
        LedgerCase{"AClickOnWhatIsUpNamesItsSource",
                   {"fail A", "fail B", "settle", "click A", "click B"},
                   {"Compile Failed: A #1", "Compile Failed: B #1"},
                   {"A: A #1", "B: B #1"}},
        LedgerCase{"AClickBeforeTheIdCountsOnceItComes",
                   {"fail A", "fail B", "click B", "click A", "settle"},
                   {"Compile Failed: A #1", "Compile Failed: B #1"},
                   {"B: B #1", "A: A #1"}},
        LedgerCase{"AClickAndTheCloseAfterItBeforeTheIdCount",
                   {"fail A", "click A", "expire A", "settle"},
                   {},
                   {"A: A #1"}},

        LedgerCase{"ACloseBeforeTheIdMakesRoomForTheNext",
                   {"fail A", "settle", "fail A", "expire A", "settle", "fail A"},
                   {"Compile Failed: A #3"}},
        LedgerCase{"AFailureThatNeverArrivedLeavesTheOneBefore",
                   {"fail A", "settle", "fail A lost", "settle"},
                   {"Compile Failed: A #1"}},
        LedgerCase{"APassThatNeverArrivedStillClosedTheFailure", {"fail A", "settle", "pass A lost"}, {}},
        LedgerCase{"ANewServiceIsNotAskedToReplaceTheGoneOnesIds",
                   {"fail A", "settle", "restart", "fail A"},
                   {"Compile Failed: A #2"}},
        LedgerCase{
            "AWithdrawnFailureGoes", {"fail A", "fail B", "settle", "withdraw A"}, {"Compile Failed: B #1"}},
        LedgerCase{"AFailureWithdrawnBeforeItsIdCameGoesWhenItComes", {"fail A", "withdraw A"}, {}},
        LedgerCase{"AFailureAfterAWithdrawalStays",
                   {"fail A", "settle", "withdraw A", "fail A"},
                   {"Compile Failed: A #2"}},
        LedgerCase{
            "WithdrawingWhatIsNotUpChangesNothing", {"withdraw A", "fail B"}, {"Compile Failed: B #1"}},
        LedgerCase{"AnswersFromAGoneServiceCloseNothingOfTheNewOne",
                   {"fail A", "fail A", "fail B", "restart", "fail A", "fail B"},
                   {"Compile Failed: A #3", "Compile Failed: B #2"}}),
    [](const ::testing::TestParamInfo<LedgerCase> &info) { return std::string(info.param.name); });

} // namespace
