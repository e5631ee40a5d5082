/*
 * Checks the three answers a claim on the application's bus name can give: the name is won, the
 * request is handed over, or the owner is not reached. A first instance claims on the test's
 * thread, while a later one goes through claimLater(), which returns both the answer and the error
 * text. Connections come from connect(), which notes their names so that TearDown can close them.
 */
#include "desktop/DBusSingleInstance.h"

#include "support/DesktopSession.h"
#include "support/Waiting.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

// Two launches on a private bus: the first serves the application's name on
// one connection; the later one claims from a thread of its own on another
// connection, since its call blocks until the first has answered.
class DBusSingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session_.start({.display = false, .notificationDaemon = false}))
            << session_.error().toStdString();
    }

    void TearDown() override
    {
        // Qt keeps a named connection in its own table until it is told to drop it by name.
        for (const QString &name : connections_)
            QDBusConnection::disconnectFromBus(name);
    }

    QDBusConnection connect()
    {
        // The name must be new each time: connectToBus gives back the existing connection for a
        // name already in use, and both launches would then be one peer on the bus.
        connections_.append(QStringLiteral("instance-") + QUuid::createUuid().toString(QUuid::Id128));
        return QDBusConnection::connectToBus(session_.busAddress(), connections_.last());
    }

    // Claims on a connection of its own from another thread, serving this
    // thread's loop until it has its answer.
    SingleInstance::Claim claimLater(const QStringList &folders, QString *error)
    {
        DBusSingleInstance later(connect());
        std::optional<SingleInstance::Claim> claim;
        std::unique_ptr<QThread> thread(QThread::create([&] { claim = later.claim(folders); }));
        thread->start();
        EXPECT_TRUE(waitFor([&] { return thread->isFinished(); }));
        // Joins without a time limit even if the expectation failed, since the thread works on
        // variables of this frame.
        thread->wait();
        *error = later.error();
        // Neither caller expects First, so a missing answer fails their comparison.
        return claim.value_or(SingleInstance::Claim::First);
    }

    DesktopSession session_;
    QStringList connections_;
};

TEST_F(DBusSingleInstanceTest, TheFirstLaunchOwnsTheName)
{
    DBusSingleInstance first(connect());
    EXPECT_EQ(first.claim({}), SingleInstance::Claim::First);
    EXPECT_TRUE(session_.waitForBusName(QString::fromLatin1(DBusSingleInstance::serviceName), 10000));
}

struct HandOverCase {
    const char *name;
    QStringList folders;
};

class HandOver : public DBusSingleInstanceTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOver, ReachesTheRunningInstance)
{
    DBusSingleInstance first(connect());
    // The optional tells a call with an empty list from no call at all.
    std::optional<QStringList> handed;
    first.setHandler([&](const QStringList &folders) { handed = folders; });
    ASSERT_EQ(first.claim({}), SingleInstance::Claim::First);

    QString error;
    EXPECT_EQ(claimLater(GetParam().folders, &error), SingleInstance::Claim::HandedOver)
        << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return handed.has_value(); }));
    EXPECT_EQ(*handed, GetParam().folders);
}

// The second case has a blank, letters outside ASCII and a '#', which would change if the folders
// were split at blanks or read as URLs.
INSTANTIATE_TEST_SUITE_P(DBusSingleInstance, HandOver,
                         ::testing::Values(HandOverCase{"NothingToOpen", {}},
                                           HandOverCase{"Folders",
                                                        {QStringLiteral("/srv/web app"),
                                                         QStringLiteral("/srv/Grüße #1")}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DBusSingleInstanceTest, AnOwnerThatDoesNotAnswerIsNotReachedAndSaysWhatToDo)
{
    // Something holds the name but serves nothing on it.
    QDBusConnection squatter = connect();
    ASSERT_TRUE(squatter.interface()
                    ->registerService(QString::fromLatin1(DBusSingleInstance::serviceName))
                    .isValid());

    QString error;
    EXPECT_EQ(claimLater({}, &error), SingleInstance::Claim::NotReached);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Torvane is already running, but did not answer")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("start Torvane again"))) << error.toStdString();
}

} // namespace
