/*
 * Drives a DBusDesktopNotifier over a private message bus and checks what reaches the notification
 * service, what stays on screen and what the console is told. A posted report goes from the
 * notifier's connection through the bus to FakeNotificationService, which records the call and
 * keeps a model of the screen. The tests then poll with waitFor and take the recorded messages
 * apart through NotifyCall and imageHint. The fixture NotifierOnPrivateBus owns both connections,
 * and the fake's settings must be made before startFakeService puts it on the bus. The last tests
 * run the same notifier against dunst on a display and read the result from dunstctl, xdotool and
 * a bus monitor.
 */
#include "desktop/DBusDesktopNotifier.h"

#include "report/ReportFanOut.h"
#include "support/DesktopSession.h"
#include "support/RecordingConsoleLog.h"
#include "support/Waiting.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace {

// In milliseconds. It bounds each run of an external tool and, through patientBound, the time a
// notifier made by the fixture holds reports for a service's capabilities.
constexpr int waitMs = 30000;
// For a notifier whose test needs the service's answer: only a broken
// service keeps its reports waiting this long.
constexpr std::chrono::milliseconds patientBound{waitMs};

// Serves both as the bus name the fake claims and as the interface its calls and signals carry, so
// handleMessage can compare a message's interface with it.
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

// QtDBus keeps connections by name for the whole process and hands back the existing one when a
// name is used again. A fresh identifier in each name keeps one test from picking up a connection
// another test left behind.
QString uniqueName(const QString &what)
{
    return what + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128);
}

// Everything the bus had for this connection before now has reached its
// callbacks: the bus answers one connection's calls in order, and the replies'
// handlers are queued to this thread in that order too.
void settle(const QDBusConnection &connection)
{
    // The blocking GetId call is the round trip that puts this caller behind everything the bus
    // sent earlier. A connection that is down has no bus to ask, so then only the queued events
    // are run.
    if (connection.isConnected())
        connection.interface()->call(QStringLiteral("GetId"));
    // More than one pass, because a handler run in one pass may queue further work that only a
    // later pass delivers.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
}

// Encodes the picture in memory, in the form the notifier is given icons. An empty array comes
// back when the image cannot be written as TIFF, so a caller would then be posting an icon without
// any data.
QByteArray tiffOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    return image.save(&buffer, "TIFF") ? bytes : QByteArray();
}

// Three pixels a row so that the row stride shows, in colours whose every
// channel differs, so that a swapped byte order shows.
QImage sampleImage()
{
    QImage image(3, 2, QImage::Format_ARGB32);
    // The last pixel is fully transparent yet has colour values of its own. The pixel test
    // compares only its alpha, while the other five are compared in all four channels.
    const QRgb pixels[2][3] = {{qRgba(255, 0, 0, 255), qRgba(0, 255, 0, 255), qRgba(0, 0, 255, 255)},
                               {qRgba(10, 20, 30, 255), qRgba(200, 150, 100, 255), qRgba(1, 2, 3, 0)}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.setPixel(x, y, pixels[y][x]);
    return image;
}

// A stand-in for the desktop's notification service that keeps every call it
// gets, for the exact values a real daemon would not show back.
class FakeNotificationService : public QDBusVirtualObject {
public:
    // An empty answer adds no description of the object. The calls the tests make are sent by
    // name, so they do not depend on introspection.
    QString introspect(const QString &) const override { return {}; }

    // Works in one order for an answered call: update the screen under the lock, build the reply,
    // send it, then record the call. A test that sees a call through calls() can therefore count
    // on the screen already showing its effect and on the reply having been sent, though not on
    // the notifier having taken that reply in. Calls left without an answer are recorded inside
    // their own branch, and return true so that QtDBus does not answer them itself.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false leaves the message to QtDBus, so calls on other interfaces are neither
        // recorded nor answered here.
        if (message.interface() != service)
            return false;
        QDBusMessage reply;
        if (message.member() == QLatin1String("Notify")) {
            // As the desktop notification protocol has it: a replaced
            // notification keeps its id, one that is gone is replaced by a
            // new one.
            const QList<QVariant> arguments = message.arguments();
            // value(1) gives an invalid QVariant when the argument is absent, which converts to 0,
            // meaning nothing is replaced.
            const uint replaces = arguments.value(1).toUInt();
            QMutexLocker lock(&mutex_);
            // The counter only rises and is incremented before use, so the first id is 1 and 0
            // stays free to mean none. With lastId_ at 3, a Notify replacing 2 keeps id 2 while 2
            // is on screen; once 2 has been closed the same call gets id 4.
            const uint id = replaces != 0 && screen_.contains(replaces) ? replaces : ++lastId_;
            // Inserting under an id that is already there overwrites its text, so a replacement
            // changes the entry without adding one. The "summary: body" form built here is what
            // idShowing, screen and the expected texts of the tests rely on.
            screen_.insert(id, arguments.value(3).toString() + QStringLiteral(": ") +
                                   arguments.value(4).toString());
            // A held answer exists only between the arrival of GetCapabilities and
            // answerCapabilities(). A Notify that comes before GetCapabilities was even asked is
            // not counted in this list.
            if (heldCapabilities_)
                notifiesBeforeCapabilities_.append(arguments.value(3).toString());
            // This return comes after the screen was updated and before the click and the reply,
            // so an unanswered notification is visible but yields neither an id nor an early
            // click.
            if (unansweredNotifies > 0) {
                // Shown, but the answer never comes: a wedged or swamped
                // service.
                --unansweredNotifies;
                calls_.append(message);
                return true;
            }
            if (clickAtOnce) {
                // The user is quicker than the answer: the click is on the
                // wire ahead of the id.
                QDBusMessage click =
                    QDBusMessage::createSignal(objectPath, service, QStringLiteral("ActionInvoked"));
                // The braces hold an unsigned id and a string, giving the signal the argument
                // types "us". Both the click and the reply below leave on this one connection,
                // which is what fixes their order on the wire.
                click.setArguments({id, QStringLiteral("default")});
                connection.send(click);
            }
            // The id must stay an unsigned int inside the variant, since QtDBus derives the D-Bus
            // type of the reply from it and Notify answers with "u".
            reply = message.createReply(QVariant::fromValue(id));
        } else if (message.member() == QLatin1String("CloseNotification")) {
            QMutexLocker lock(&mutex_);
            // Removing an id that is not on screen changes nothing and is still answered as a
            // success, so a late close of a notification the user dismissed causes no error reply.
            screen_.remove(message.arguments().value(0).toUInt());
            reply = message.createReply();
        } else if (message.member() == QLatin1String("GetCapabilities")) {
            QMutexLocker lock(&mutex_);
            if (holdCapabilities) {
                // Answered when the test says so, or never.
                heldCapabilities_.emplace(message.createReply(QVariant::fromValue(capabilities)));
                // Keeps a handle to the connection the call came in on, so that
                // answerCapabilities() can send from outside this handler.
                heldConnection_.emplace(connection);
                calls_.append(message);
                return true;
            }
            reply = message.createReply(QVariant::fromValue(capabilities));
        } else if (message.member() == QLatin1String("GetServerInformation"))
            reply = message.createReply({QStringLiteral("fake"), QStringLiteral("tests"), QStringLiteral("1"),
                                         QStringLiteral("1.2")});
        else
            reply = message.createErrorReply(QDBusError::UnknownMethod, message.member());
        // The locks taken in the branches above have gone out of scope by here. That matters
        // because the mutex is not recursive: taking it again below while a branch still held it
        // would block for good.
        connection.send(reply);
        QMutexLocker lock(&mutex_);
        calls_.append(message);
        return true;
    }

    // Set before the service is put on the bus.
    QStringList capabilities{QStringLiteral("body")};
    // Whether GetCapabilities waits for answerCapabilities().
    bool holdCapabilities = false;
    // Whether each notification is clicked before its Notify is answered.
    bool clickAtOnce = false;
    // How many of the next Notify calls get no answer at all.
    std::atomic<int> unansweredNotifies = 0;

    // Sends the answer to the GetCapabilities held last; false when none is.
    bool answerCapabilities()
    {
        // Sending and clearing happen under the one lock that Notify also takes. A Notify prompted
        // by this answer can therefore not be handled in between and be listed as having come too
        // early.
        QMutexLocker lock(&mutex_);
        if (!heldCapabilities_)
            return false;
        heldConnection_->send(*heldCapabilities_);
        heldCapabilities_.reset();
        return true;
    }
    // The summaries of the Notify calls that came while a GetCapabilities
    // was still unanswered.
    QStringList notifiesBeforeCapabilities() const
    {
        QMutexLocker lock(&mutex_);
        return notifiesBeforeCapabilities_;
    }

    // What the user sees: "summary: body" of every notification on screen,
    // oldest first.
    QStringList screen() const
    {
        QMutexLocker lock(&mutex_);
        // The map is ordered by id and ids only rise, which gives the order of first appearance. A
        // replaced notification keeps its old place even though its text is new.
        return QStringList(screen_.begin(), screen_.end());
    }
    // The id of the notification on screen whose text is shown; 0 for none.
    uint idShowing(const QString &shown) const
    {
        QMutexLocker lock(&mutex_);
        // When two notifications show the same text, the one with the lower id is found, so tests
        // that need a certain id use distinct texts.
        for (auto it = screen_.begin(); it != screen_.end(); ++it)
            if (it.value() == shown)
                return it.key();
        return 0;
    }
    // The user closes a notification.
    void dismiss(uint id)
    {
        // Changes only the screen model. The notifier learns nothing from this; a test that wants
        // it to know must also send NotificationClosed, as the dismiss step does.
        QMutexLocker lock(&mutex_);
        screen_.remove(id);
    }

    // Gives a copy of the matching calls in the order they were handled, so the caller can walk it
    // without the lock while further calls come in.
    QList<QDBusMessage> calls(const QString &member) const
    {
        QMutexLocker lock(&mutex_);
        QList<QDBusMessage> matching;
        for (const QDBusMessage &call : calls_)
            if (call.member() == member)
                matching.append(call);
        return matching;
    }

private:
    // Guards the recorded state, so that the handler and the accessors may run on different
    // threads. The settings above are not covered by it, which is why they are fixed before the
    // service goes on the bus; unansweredNotifies is changed while the service runs and is atomic
    // instead.
    mutable QMutex mutex_;
    QList<QDBusMessage> calls_;
    QMap<uint, QString> screen_;
    uint lastId_ = 0;
    std::optional<QDBusMessage> heldCapabilities_;
    std::optional<QDBusConnection> heldConnection_;
    QStringList notifiesBeforeCapabilities_;
};

// One Notify call taken apart by hand, so that the check does not rest on the
// notifier's own marshalling code.
struct NotifyCall {
    QString signature;
    QString appName;
    // 99 is a value the tests do not expect here or in expireTimeout. A message that could not be
    // taken apart thus fails the checks for 0 or -1 and does not pass by way of a default.
    uint replacesId = 99;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 99;

    // The signature is taken before the argument count is checked, so a malformed call still shows
    // what types it came with. With any count other than eight the remaining fields keep their
    // defaults.
    static NotifyCall from(const QDBusMessage &message)
    {
        NotifyCall call;
        call.signature = message.signature();
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() != 8)
            return call;
        call.appName = arguments[0].toString();
        call.replacesId = arguments[1].toUInt();
        call.appIcon = arguments[2].toString();
        call.summary = arguments[3].toString();
        call.body = arguments[4].toString();
        call.actions = arguments[5].toStringList();
        // QtDBus leaves a nested a{sv} as a QDBusArgument still to be read, so a plain toMap()
        // would not do; qdbus_cast unpacks it into the map. A structure inside a hint stays packed
        // and is read by imageHint.
        call.hints = qdbus_cast<QVariantMap>(arguments[6]);
        call.expireTimeout = arguments[7].toInt();
        return call;
    }
};

// The fields follow the order of the image-data structure on the wire. All of them start at zero,
// so an image that could not be decoded is told from a real one by its size.
struct DecodedImage {
    int width = 0, height = 0, rowstride = 0;
    bool hasAlpha = false;
    int bitsPerSample = 0, channels = 0;
    QByteArray data;
};

// Has three results: nothing when the hint is absent, an all-zero image when the hint is there in
// the wrong shape, and the decoded image otherwise. A wrongly typed hint therefore counts as
// present and then fails on its width, and is not mistaken for a report without a picture.
std::optional<DecodedImage> imageHint(const QVariantMap &hints)
{
    if (!hints.contains(QStringLiteral("image-data")))
        return std::nullopt;
    const QVariant value = hints.value(QStringLiteral("image-data"));
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return DecodedImage{};
    const auto argument = value.value<QDBusArgument>();
    // The signature is checked first because the reads below take values strictly in this order:
    // three ints, a bool, two ints and a byte array. Reading a structure of another shape that way
    // would give meaningless values.
    if (argument.currentSignature() != QLatin1String("(iiibiiay)"))
        return DecodedImage{};
    DecodedImage image;
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowstride >> image.hasAlpha >> image.bitsPerSample >>
        image.channels >> image.data;
    argument.endStructure();
    return image;
}

// Gives each test its own bus with one connection for the notifier and, on demand, another for the
// fake service. Messages therefore really cross the bus, with its ordering, type marshalling and
// size limit, and are not handed over inside the process.
class NotifierOnPrivateBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A low limit on messages, so that a test can have the bus drop a
        // connection without sending hundreds of megabytes.
        ASSERT_TRUE(
            session_.start({.display = false, .notificationDaemon = false, .maxMessageBytes = maxMessage}))
            << session_.error().toStdString();
        // Only the notifier's side is connected here. The service stays off the bus until
        // startFakeService, so a test can also look at the time when there is none.
        notifierBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(session_.busAddress(), notifierBusName_));
        ASSERT_TRUE(notifierBus_->isConnected());
    }

    // Takes things down from the user to the used: the notifier before its connection, the
    // connections before the bus. Each handle is dropped before disconnectFromBus because QtDBus
    // keeps a connection open while handles to it remain. Google Test also runs this after a
    // failed SetUp, so the pointers may be null here.
    void TearDown() override
    {
        notifier_.reset();
        notifierBus_.reset();
        QDBusConnection::disconnectFromBus(notifierBusName_);
        if (serviceBus_) {
            // The fake is a member of the fixture and outlives this call, so the connection lets
            // go of the object before it is destroyed. Tests that never started the service have
            // nothing to undo.
            serviceBus_->unregisterObject(objectPath);
            serviceBus_.reset();
            QDBusConnection::disconnectFromBus(serviceBusName_);
        }
        session_.stop();
    }

    void startFakeService()
    {
        serviceBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(session_.busAddress(), serviceBusName_));
        ASSERT_TRUE(serviceBus_->isConnected());
        // The object goes on the connection before the name is claimed. In the other order a
        // notifier that reacts to the name appearing could call an object that is not there yet.
        ASSERT_TRUE(serviceBus_->registerVirtualObject(objectPath, &fake_));
        // Another service may take the name over, as a daemon started with
        // --replace does.
        ASSERT_TRUE(serviceBus_->interface()
                        ->registerService(service, QDBusConnectionInterface::QueueService,
                                          QDBusConnectionInterface::AllowReplacement)
                        .isValid());
        // Asks the bus itself whether the name has an owner, so a test that goes on from here
        // finds the service by name.
        ASSERT_TRUE(waitFor([&] { return serviceBus_->interface()->isServiceRegistered(service).value(); }));
    }

    // Made on first use; it waits for the service's capabilities as long as
    // bound.
    DBusDesktopNotifier &notifier(const QString &registration = {},
                                  std::chrono::milliseconds bound = patientBound)
    {
        // Both arguments count only on the call that creates the notifier; later calls return the
        // same one and ignore them. A test that needs another registration file or bound must
        // therefore pass it on its first use, and that includes uses through waitForAnswers or
        // registerAndLearnCapabilities.
        if (!notifier_) {
            notifier_ = std::make_unique<DBusDesktopNotifier>(
                &console_, *notifierBus_,
                registration.isEmpty() ? QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath)
                                       : registration,
                DBusDesktopNotifier::Reconnect(), bound);
            // As where nothing is installed, whatever this machine's theme:
            // the pictures travel as pixels.
            notifier_->setIconResolver([](const QString &) { return false; });
        }
        return *notifier_;
    }

    // Waits until every answer the service gave has been taken in.
    void waitForAnswers()
    {
        ASSERT_TRUE(waitFor([&] { return !notifier().awaitsAnswers(); }));
    }

    // Registers, and waits until the service has said what it can do.
    void registerAndLearnCapabilities()
    {
        // After this a report goes out as soon as it is posted, in the form the service's
        // capabilities ask for. Tests that study the holding of reports call registerApplication
        // themselves and do not use this.
        notifier().registerApplication(QString());
        ASSERT_TRUE(waitFor([&] { return !notifier().holdsReports(); }));
    }

    QList<NotifyCall> waitForNotifies(int count)
    {
        // The result of the wait is ignored on purpose: the calls that did come are returned even
        // when there are fewer than count, and all of them when there are more. Callers then
        // assert the exact size, which catches a missing report and also a surplus one that has
        // already arrived.
        waitFor([&] { return fake_.calls(QStringLiteral("Notify")).size() >= count; });
        QList<NotifyCall> calls;
        for (const QDBusMessage &message : fake_.calls(QStringLiteral("Notify")))
            calls.append(NotifyCall::from(message));
        return calls;
    }

    // One mebibyte, 1048576 bytes. It is both the limit given to the bus and the length of the
    // string that is sent to exceed it, so the two stay in step.
    static constexpr int maxMessage = 1024 * 1024;

    // Members are destroyed in reverse order, so even without TearDown the notifier would go
    // before the console it points to, and the session would outlast both connections.
    DesktopSession session_;
    FakeNotificationService fake_;
    RecordingReporter console_;
    QString notifierBusName_ = uniqueName(QStringLiteral("notifier"));
    QString serviceBusName_ = uniqueName(QStringLiteral("service"));
    std::unique_ptr<QDBusConnection> notifierBus_;
    std::unique_ptr<QDBusConnection> serviceBus_;
    std::unique_ptr<DBusDesktopNotifier> notifier_;
};

// Image is a TIFF that can be decoded, Garbage is data that starts like one but cannot, and None
// posts no icon at all.
enum class Icon { None, Image, Garbage };

// The first half of a row is what is posted, the second half what must arrive. A description that
// is absent and one that is empty are separate inputs with the same expected body. For the timeout
// the desktop protocol reads -1 as the service's own choice and 0 as staying until it is closed,
// which is what a sticky report asks for.
struct NotifyCase {
    const char *name;
    const char *title;
    std::optional<QString> description;
    Icon icon;
    int priority;
    bool sticky;
    const char *expectedBody;
    bool expectImage;
    uchar expectedUrgency;
    int expectedTimeout;
};

// Google Test finds this by argument type and uses it in failure messages; without it a row would
// be printed as raw bytes. The same holds for the other PrintTo overloads.
void PrintTo(const NotifyCase &row, std::ostream *out)
{
    *out << row.name;
}

class NotifyArguments : public NotifierOnPrivateBus, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyArguments, ReachTheServiceAsTheDesktopExpectsThem)
{
    const NotifyCase &row = GetParam();
    startFakeService();
    notifier().registerApplication(QString());

    // The garbage starts with the mark of a little-endian TIFF, so it gets past a look at the
    // first bytes and fails only on decoding. It contains a zero byte, hence the explicit length:
    // 4 bytes up to and including the zero plus 22 of text make 26. Without it the array would end
    // at the zero.
    std::optional<QByteArray> icon;
    if (row.icon == Icon::Image)
        icon = tiffOf(sampleImage());
    else if (row.icon == Icon::Garbage)
        icon = QByteArray("II*\0 this is not a picture", 26);
    notifier().postNotification(QString::fromUtf8(row.title), row.description, QString::fromUtf8(row.title),
                                icon, row.priority, row.sticky, QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    const NotifyCall &call = calls.first();
    // Read from left to right: name, replaced id, icon name, summary, body, list of actions, map
    // of hints and timeout. The types must be exact, because a service on the bus matches a call
    // by its signature.
    EXPECT_EQ(call.signature, QStringLiteral("susssasa{sv}i"));
    EXPECT_EQ(call.appName, QStringLiteral("Torvane"));
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, QStringLiteral("torvane"));
    EXPECT_EQ(call.summary, QString::fromUtf8(row.title));
    EXPECT_EQ(call.body, QString::fromUtf8(row.expectedBody));
    EXPECT_TRUE(call.actions.isEmpty());
    EXPECT_EQ(call.expireTimeout, row.expectedTimeout);

    const QVariant urgency = call.hints.value(QStringLiteral("urgency"));
    // The type is checked as well as the value, since a variant holding an int would compare equal
    // after conversion while going over the bus as another type.
    EXPECT_EQ(urgency.metaType(), QMetaType::fromType<uchar>()) << "urgency must travel as a D-Bus byte";
    EXPECT_EQ(urgency.value<uchar>(), row.expectedUrgency);
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("torvane"));
    // Only the presence of the picture is checked here; its pixels have a test of their own. The
    // undecodable icon must leave the hint out and, by the next check, do so without a word to the
    // console.
    EXPECT_EQ(imageHint(call.hints).has_value(), row.expectImage);
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

// The rows vary one input at a time. Priority decides the urgency: -2 gives 0, 0 gives 1 and 2
// gives 2. Stickiness decides the timeout: 0 when set and -1 when not. The fake announces only
// "body" here, so the text with markup characters must arrive unchanged, while the same kind of
// text is escaped for a service that announces body-markup.
INSTANTIATE_TEST_SUITE_P(
    Reports, NotifyArguments,
    ::testing::Values(
        NotifyCase{"Success", "Compile Succeeded", QStringLiteral("/w/app.coffee"), Icon::Image, 0, false,
                   "/w/app.coffee", true, 1, -1},
        NotifyCase{"StickyFailure", "Compile Failed", QStringLiteral("app.coffee:1:1: error: unexpected ->"),
                   Icon::Image, 0, true, "app.coffee:1:1: error: unexpected ->", true, 1, 0},
        NotifyCase{"MissingText", "Compile Failed", std::nullopt, Icon::Image, 0, true, "", true, 1, 0},
        NotifyCase{"EmptyText", "Node executable not found", QString(""), Icon::Image, 0, false, "", true, 1,
                   -1},
        NotifyCase{"NoImage", "Compile Succeeded", QStringLiteral("x"), Icon::None, 0, false, "x", false, 1,
                   -1},
        NotifyCase{"UndecodableImage", "Compile Succeeded", QStringLiteral("x"), Icon::Garbage, 0, false, "x",
                   false, 1, -1},
        NotifyCase{"LowPriority", "Compile Succeeded", QStringLiteral("x"), Icon::None, -2, false, "x", false,
                   0, -1},
        NotifyCase{"TopPriority", "Compile Succeeded", QStringLiteral("x"), Icon::None, 2, false, "x", false,
                   2, -1},
        NotifyCase{"MarkupAndUnicode", "Compile Failed",
                   QStringLiteral("<b>ünïcödé</b> & \"quotes\"\nsecond"), Icon::None, 0, true,
                   "<b>ünïcödé</b> & \"quotes\"\nsecond", false, 1, 0}),
    [](const ::testing::TestParamInfo<NotifyCase> &info) { return std::string(info.param.name); });

TEST_F(NotifierOnPrivateBus, ImageDataCarriesTheIconsPixelsAsRgbaRows)
{
    startFakeService();
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("a"),
                                QStringLiteral("Compile Succeeded"), tiffOf(sampleImage()), 0, false,
                                QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    const std::optional<DecodedImage> image = imageHint(calls.first().hints);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    EXPECT_TRUE(image->hasAlpha);
    EXPECT_EQ(image->bitsPerSample, 8);
    EXPECT_EQ(image->channels, 4);
    // Both size checks are fatal because the loop below does pointer arithmetic with these values.
    // Rows may be padded, so the stride need only be at least 12 bytes, and the data must hold two
    // full strides.
    ASSERT_GE(image->rowstride, 3 * 4);
    ASSERT_EQ(image->data.size(), image->rowstride * 2);

    const QImage expected = sampleImage();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // A pixel starts at y times the stride plus four bytes for each pixel before it. With
            // a stride of 12 the pixel at x 1, y 1 starts at byte 16, and its red, green, blue and
            // alpha must be 200, 150, 100 and 255 in that order of bytes, whatever the machine's
            // byte order.
            const auto *pixel =
                reinterpret_cast<const uchar *>(image->data.constData()) + y * image->rowstride + x * 4;
            const QRgb want = expected.pixel(x, y);
            EXPECT_EQ(pixel[3], qAlpha(want)) << "alpha at " << x << "," << y;
            // The colour of a fully transparent pixel cannot be seen and may be lost when the
            // picture is converted, so nothing is asked of it.
            if (qAlpha(want) == 0)
                continue;
            EXPECT_EQ(pixel[0], qRed(want)) << "red at " << x << "," << y;
            EXPECT_EQ(pixel[1], qGreen(want)) << "green at " << x << "," << y;
            EXPECT_EQ(pixel[2], qBlue(want)) << "blue at " << x << "," << y;
        }
    }
}

TEST_F(NotifierOnPrivateBus, ReportsArriveInTheOrderTheyWerePosted)
{
    startFakeService();
    const QStringList titles{QStringLiteral("Compile Succeeded"), QStringLiteral("Compile Failed"),
                             QStringLiteral("Node executable not found"),
                             QStringLiteral("CoffeeScript compiler not found")};
    // The reports carry no source, so none of them replaces another and all four must come
    // through. They are posted without waiting in between, which leaves the order entirely to the
    // notifier and the bus.
    for (const QString &title : titles)
        notifier().postNotification(title, title, title, std::nullopt, 0, false, QVariant());

    const QList<NotifyCall> calls = waitForNotifies(int(titles.size()));
    QStringList summaries;
    for (const NotifyCall &call : calls)
        summaries.append(call.summary);
    EXPECT_EQ(summaries, titles);
}

TEST_F(NotifierOnPrivateBus, AServiceThatReadsMarkupGetsTheTextEscaped)
{
    fake_.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("body-markup")};
    startFakeService();
    // Posted at once, as the start-up compile does: the report waits for the
    // service's answer.
    notifier().registerApplication(QString());
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("if a <b then c & d"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    // The less-than sign and the ampersand each become an entity exactly once. Escaping the
    // ampersand after the less-than sign would escape the new entity again and fail here.
    EXPECT_EQ(calls.first().body, QStringLiteral("if a &lt;b then c &amp; d"));
    EXPECT_EQ(calls.first().summary, QStringLiteral("Compile Failed"));
}

TEST_F(NotifierOnPrivateBus, ANulInTheTextIsShownAndTheRestKept)
{
    startFakeService();
    // The zero character is joined in as a QChar because a literal would hide it. D-Bus strings
    // cannot contain it, so it has to be dealt with before the text is sent.
    const QString withNul = QStringLiteral("before") + QChar(0) + QStringLiteral("after");
    notifier().postNotification(withNul, withNul, QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    // U+2400 is the visible symbol for NUL. It takes the place of one character, so both texts are
    // 12 characters long and what follows the zero is kept.
    const QString shown = QStringLiteral("before") + QChar(0x2400) + QStringLiteral("after");
    EXPECT_EQ(calls.first().summary, shown);
    EXPECT_EQ(calls.first().body, shown);
}

// The bus drops a connection that sends a message past its limit; the
// notifier connects again, and the reports after that still arrive.
TEST_F(NotifierOnPrivateBus, AConnectionTheBusDroppedIsMadeAgain)
{
    startFakeService();
    const QString againName = uniqueName(QStringLiteral("again"));
    {
        // A notifier of its own is used because the fixture's has no way to connect again. It
        // lives in an inner block so that its hold on the new connection has ended before that
        // connection is closed by name.
        DBusDesktopNotifier reconnecting(
            &console_, *notifierBus_, QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath),
            [&] { return QDBusConnection::connectToBus(session_.busAddress(), againName); });
        reconnecting.postNotification(QStringLiteral("before"), QStringLiteral("the drop"),
                                      QStringLiteral("Compile Succeeded"), std::nullopt, 0, false,
                                      QVariant());
        // Waiting here shows that the first connection worked and that its report is already with
        // the service, so the drop cannot take it along.
        ASSERT_EQ(waitForNotifies(1).size(), 1);

        QDBusMessage huge =
            QDBusMessage::createMethodCall(service, objectPath, service, QStringLiteral("Ping"));
        // The text alone has as many bytes as the limit allows, 1048576, and the message header
        // comes on top of that, so the whole message is past the limit whatever the header's size.
        huge << QString(maxMessage, QLatin1Char('x'));
        notifierBus_->send(huge);
        // The drop is noticed on the connection some time after sending. Posting before then would
        // test a connection that still looks alive.
        ASSERT_TRUE(waitFor([&] { return !notifierBus_->isConnected(); }));

        reconnecting.postNotification(QStringLiteral("after"), QStringLiteral("the drop"),
                                      QStringLiteral("Compile Succeeded"), std::nullopt, 0, false,
                                      QVariant());
        const QList<NotifyCall> calls = waitForNotifies(2);
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls.last().summary, QStringLiteral("after"));
    }
    QDBusConnection::disconnectFromBus(againName);
}

// The service starts after Torvane (a desktop that brings its daemon up
// late): it is asked for its capabilities once it is there, so markup is
// escaped for it too.
TEST_F(NotifierOnPrivateBus, AServiceThatStartsLaterIsAskedForItsCapabilities)
{
    // There is no service yet. Waiting for the console's record makes sure the notifier has
    // already met that state before the service appears, so what follows tests the change and not
    // a service that was there in time.
    notifier().registerApplication(QString());
    ASSERT_TRUE(waitFor([&] { return !console_.records.isEmpty(); })) << "no service: the console is told";

    fake_.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("body-markup")};
    startFakeService();
    // Asked once the notifier has seen the service come; from then on the
    // report waits for its answer.
    ASSERT_TRUE(waitFor([&] { return !fake_.calls(QStringLiteral("GetCapabilities")).isEmpty(); }));
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("if a <b then c & d"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().body, QStringLiteral("if a &lt;b then c &amp; d"));
}

TEST_F(NotifierOnPrivateBus, RegisteringAsksTheServiceWithoutComplaint)
{
    startFakeService();
    notifier().registerApplication(QString());
    ASSERT_TRUE(waitFor([&] { return !fake_.calls(QStringLiteral("GetServerInformation")).isEmpty(); }));
    // The answers must be in before the console is looked at; a complaint about a failed call
    // could otherwise arrive after the check.
    waitForAnswers();
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

TEST_F(NotifierOnPrivateBus, WithoutAServiceTheConsoleIsToldOnceAndPostingGoesOn)
{
    notifier().registerApplication(QString());
    for (int i = 0; i < 3; ++i)
        notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("x"),
                                    QStringLiteral("Compile Failed"), std::nullopt, 0, true, QVariant());
    ASSERT_TRUE(waitFor([&] { return !console_.records.isEmpty(); }));
    // The three posts may fail one after another. Only when no answer is outstanding does the
    // count show that one record stands for them all, and not that the others are still on their
    // way.
    waitForAnswers();
    ASSERT_EQ(console_.records.size(), 1) << console_.records.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(console_.records.first().contains(QStringLiteral("no notification service")))
        << console_.records.first().toStdString();
    EXPECT_TRUE(console_.records.first().contains(QStringLiteral("log window")))
        << "says where results still go";

    // A service that comes up later gets the reports from then on.
    startFakeService();
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("y"),
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, QVariant());
    // Exactly one call is expected, which also shows that the three failures posted while nobody
    // was listening are not sent again once the service is up.
    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().summary, QStringLiteral("Compile Succeeded"));
}

TEST_F(NotifierOnPrivateBus, ANameTheRegistrationTurnsOffIsNotShown)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("registration.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"applicationName": "Torvane", "notifications": [
        {"name": "Compile Succeeded", "enabled": false},
        {"name": "Compile Failed", "enabled": true}]})");
    // Closing writes the buffered text out, so the notifier finds the whole file when it reads it.
    file.close();

    startFakeService();
    // The path is given on the first use, which creates the notifier. The later calls without
    // arguments return that same one, with this registration.
    notifier(path).registerApplication(QString());
    EXPECT_FALSE(notifier().isNotificationEnabled(QStringLiteral("Compile Succeeded")));
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("quiet"),
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, QVariant());
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("loud"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, QVariant());

    // Both would travel on one connection in order, so the second arriving
    // alone shows the first was never sent.
    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().summary, QStringLiteral("Compile Failed"));
}

TEST_F(NotifierOnPrivateBus, AnUnreadableRegistrationIsReportedAndEverythingIsShown)
{
    QTemporaryDir dir;
    startFakeService();
    // A missing file must not silence anything: the report below is still expected at the service,
    // and the single record must tell the user what to do about the registration.
    notifier(dir.filePath(QStringLiteral("missing.json"))).registerApplication(QString());
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("x"),
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, QVariant());
    EXPECT_EQ(waitForNotifies(1).size(), 1);
    ASSERT_EQ(console_.records.size(), 1);
    EXPECT_TRUE(console_.records.first().contains(QStringLiteral("reinstall")))
        << console_.records.first().toStdString();
}

// Reports about sources, step by step, and what is left on screen. A step is
// "fail A" or "pass A" (a sticky failure or a success about source A, "-"
// for none), "settle" (every answer is in), or "dismiss A" (the user closes
// what A shows).
struct ScreenCase {
    // The number after a source in the expected texts counts every report posted about it, passes
    // included. After "fail A" and "pass A" the pass therefore shows as "A #2". The order within
    // screen does not matter, as both sides are sorted before they are compared.
    const char *name;
    std::vector<const char *> steps;
    std::vector<const char *> screen;
};

void PrintTo(const ScreenCase &row, std::ostream *out)
{
    *out << row.name;
}

// The fake service on the bus, with the signals a real one sends.
class SignallingService : public NotifierOnPrivateBus {
protected:
    // Sends from the service's own connection, so the signal comes from the owner of the
    // notification name as a real daemon's would. startFakeService must have run, since the
    // connection does not exist before that.
    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(objectPath, service, name);
        signal.setArguments(arguments);
        ASSERT_TRUE(serviceBus_->send(signal));
    }

    // Posts a "fail" (sticky) or "pass" report about source ("-" for none),
    // numbered by the source's saves; what the service shows for it.
    QString post(const QString &verb, const QString &source)
    {
        // Any verb other than "fail" makes a pass. The flag picks the title and is also what makes
        // the report sticky.
        const bool failed = verb == QLatin1String("fail");
        const QString title = failed ? QStringLiteral("Compile Failed") : QStringLiteral("Compile Succeeded");
        // A source seen for the first time starts at 0 and is counted up before use, so its first
        // report is #1. "-" has a counter too, which keeps reports about no source apart by their
        // text.
        const QString body = QStringLiteral("%1 #%2").arg(source).arg(++saves_[source]);
        // "-" turns into an empty context, which ties the report to no source. Other names become
        // a path under /w, so that two reports about A carry equal contexts and can replace each
        // other.
        notifier().postNotification(title, body, title, std::nullopt, 0, failed,
                                    source == QLatin1String("-") ? QVariant()
                                                                 : QVariant(QStringLiteral("/w/") + source));
        // Built in the same form as the fake's screen entries, so that the result can be looked up
        // with idShowing. The third report on A, a failure, gives "Compile Failed: A #3".
        return title + QStringLiteral(": ") + body;
    }

    static QStringList sorted(QStringList texts)
    {
        texts.sort();
        return texts;
    }

private:
    QHash<QString, int> saves_;
};

class ReportsAboutSources : public SignallingService, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ReportsAboutSources, LeaveOnScreenWhatIsStillBroken)
{
    startFakeService();
    registerAndLearnCapabilities();

    // The last text posted for each source is how a dismiss step finds the id of the notification
    // to close.
    QHash<QString, QString> lastShown;
    int posted = 0;
    for (const char *step : GetParam().steps) {
        const QStringList words = QString::fromUtf8(step).split(QLatin1Char(' '));
        const QString verb = words.first();
        if (verb == QLatin1String("settle")) {
            // First every posted report has to reach the service, then its answer has to reach the
            // notifier. After that the notifier knows the ids, so the next failure can replace by
            // id. Cases without a settle step cover reports that overtake those answers.
            ASSERT_EQ(waitForNotifies(posted).size(), posted);
            waitForAnswers();
            continue;
        }
        const QString source = words.value(1);
        if (verb == QLatin1String("dismiss")) {
            const uint id = fake_.idShowing(lastShown.value(source));
            ASSERT_NE(id, 0u) << "nothing of " << source.toStdString() << " to dismiss";
            fake_.dismiss(id);
            // The second argument is the protocol's reason for closing, where 2 means that the
            // user dismissed it. Both values are unsigned, as the signal's signature requires.
            emitSignal(QStringLiteral("NotificationClosed"), {id, 2u});
            // The order counts. The round trip on the service's connection shows that the bus has
            // taken the signal; the one on the notifier's connection then comes back behind it, so
            // the signal has been delivered before the next step posts.
            settle(*serviceBus_);
            settle(*notifierBus_);
            continue;
        }
        lastShown[source] = post(verb, source);
        ++posted;
    }
    ASSERT_EQ(waitForNotifies(posted).size(), posted);

    QStringList expected;
    for (const char *shown : GetParam().screen)
        expected.append(QString::fromUtf8(shown));
    expected.sort();
    const auto sortedScreen = [&] {
        QStringList screen = fake_.screen();
        screen.sort();
        return screen;
    };
    // The notifier closes an earlier notification once the service has
    // answered with its id, which may come after the last answer is in.
    waitFor([&] { return sortedScreen() == expected; });
    waitForAnswers();
    EXPECT_EQ(sortedScreen(), expected);
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

// In OtherSourcesStay the failures of A and B get ids 1 and 2. The pass for A comes up as a new
// notification and its failure is closed, C gets one of its own, and B's second failure takes over
// id 2. That leaves A #2, B #2 and C #1. In the dismissal case the second failure finds the first
// one gone and comes up anew, and the third replaces it, so one remains.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReportsAboutSources,
    ::testing::Values(ScreenCase{"TenFailedSavesLeaveTheLastOne",
                                 {"fail A", "settle", "fail A", "settle", "fail A", "settle", "fail A",
                                  "settle", "fail A", "settle", "fail A", "settle", "fail A", "settle",
                                  "fail A", "settle", "fail A", "settle", "fail A"},
                                 {"Compile Failed: A #10"}},
                      ScreenCase{"FailedSavesFasterThanTheServiceAnswers",
                                 {"fail A", "fail A", "fail A", "fail A", "fail A"},
                                 {"Compile Failed: A #5"}},
                      ScreenCase{"CompilingAgainClosesTheFailure",
                                 {"fail A", "settle", "pass A"},
                                 {"Compile Succeeded: A #2"}},
                      ScreenCase{"CompilingAgainBeforeTheFailureWasAnswered",
                                 {"fail A", "pass A"},
                                 {"Compile Succeeded: A #2"}},
                      ScreenCase{"BrokenAgainAfterPassing",
                                 {"fail A", "settle", "pass A", "settle", "fail A"},
                                 {"Compile Failed: A #3"}},
                      ScreenCase{"OtherSourcesStay",
                                 {"fail A", "fail B", "settle", "pass A", "fail C", "settle", "fail B"},
                                 {"Compile Succeeded: A #2", "Compile Failed: B #2", "Compile Failed: C #1"}},
                      ScreenCase{"ReportsAboutNoSourceStandAlone",
                                 {"fail -", "fail -", "settle", "pass -"},
                                 {"Compile Failed: - #1", "Compile Failed: - #2", "Compile Succeeded: - #3"}},
                      ScreenCase{"AFailureTheUserClosedMakesRoomForTheNext",
                                 {"fail A", "settle", "dismiss A", "fail A", "settle", "fail A"},
                                 {"Compile Failed: A #3"}}),
    [](const ::testing::TestParamInfo<ScreenCase> &info) { return std::string(info.param.name); });

// Reports posted before the service has said what it can do, as the start-up
// compile's are: "held" are posted while its answer is still due, "after"
// once it is in; a step is "fail A", "pass A" or "settle" (every answer is
// in). sent: what the Notify calls show, in order; screen: what stays up.
struct HeldCase {
    const char *name;
    std::vector<const char *> held;
    std::vector<const char *> after;
    std::vector<const char *> sent;
    std::vector<const char *> screen;
};

void PrintTo(const HeldCase &row, std::ostream *out)
{
    *out << row.name;
}

class HeldReports : public SignallingService, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldReports, KeepOneNotificationASource)
{
    const HeldCase &row = GetParam();
    // Must be set before the service is on the bus, or the first GetCapabilities could be answered
    // before the reports are posted.
    fake_.holdCapabilities = true;
    startFakeService();
    notifier().registerApplication(QString());
    for (const char *step : row.held) {
        const QStringList words = QString::fromUtf8(step).split(QLatin1Char(' '));
        post(words.value(0), words.value(1));
    }
    // The question has to have reached the fake, since answerCapabilities() can only answer a call
    // it holds. That the notifier still holds its reports is checked before the answer is let go.
    ASSERT_TRUE(waitFor([&] { return !fake_.calls(QStringLiteral("GetCapabilities")).isEmpty(); }));
    ASSERT_TRUE(notifier().holdsReports());
    ASSERT_TRUE(fake_.answerCapabilities());
    // A settle step here waits for two things: the held reports have been released and the calls
    // they led to have been answered. Only then does the notifier know the id that the next report
    // about the source should replace or close.
    for (const char *step : row.after) {
        const QStringList words = QString::fromUtf8(step).split(QLatin1Char(' '));
        if (words.value(0) == QLatin1String("settle"))
            ASSERT_TRUE(waitFor([&] { return !notifier().holdsReports() && !notifier().awaitsAnswers(); }));
        else
            post(words.value(0), words.value(1));
    }

    QStringList sent;
    for (const char *text : row.sent)
        sent.append(QString::fromUtf8(text));
    QStringList screen;
    for (const char *text : row.screen)
        screen.append(QString::fromUtf8(text));
    // Rebuilds the text of each Notify in the order of arrival. It is compared unsorted, as the
    // order of sending is part of what is tested, while the screen is compared sorted.
    const auto notified = [&] {
        QStringList texts;
        for (const QDBusMessage &call : fake_.calls(QStringLiteral("Notify")))
            texts.append(NotifyCall::from(call).summary + QStringLiteral(": ") + NotifyCall::from(call).body);
        return texts;
    };
    // Waits for the final state and leaves the verdict to the checks below, so that a timeout
    // shows which of the lists differs and not just that the wait failed.
    waitFor([&] {
        return notified() == sent && sorted(fake_.screen()) == sorted(screen) && !notifier().awaitsAnswers();
    });
    EXPECT_EQ(notified(), sent);
    EXPECT_EQ(sorted(fake_.screen()), sorted(screen));
    EXPECT_TRUE(fake_.notifiesBeforeCapabilities().isEmpty())
        << fake_.notifiesBeforeCapabilities().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

// While reports are held, a newer one about the same source drops the older one and stands at its
// own place in the queue. Posting A, B, none, A, C, none therefore sends B #1, - #1, A #2, C #1, -
// #2. A #1 is never sent, yet it was counted, which is why A shows as #2. Reports without a source
// are all kept.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheServiceAnswers, HeldReports,
    ::testing::Values(HeldCase{"AFailureThenAPassShowOnlyThePass",
                               {"fail A", "pass A"},
                               {},
                               {"Compile Succeeded: A #2"},
                               {"Compile Succeeded: A #2"}},
                      HeldCase{"APassThenAFailureShowOnlyTheFailure",
                               {"pass A", "fail A", "fail A"},
                               {},
                               {"Compile Failed: A #3"},
                               {"Compile Failed: A #3"}},
                      HeldCase{"OtherReportsKeepTheOrderTheyWerePostedIn",
                               {"fail A", "fail B", "fail -", "fail A", "pass C", "fail -"},
                               {},
                               {"Compile Failed: B #1", "Compile Failed: - #1", "Compile Failed: A #2",
                                "Compile Succeeded: C #1", "Compile Failed: - #2"},
                               {"Compile Failed: B #1", "Compile Failed: - #1", "Compile Failed: A #2",
                                "Compile Succeeded: C #1", "Compile Failed: - #2"}},
                      HeldCase{"AHeldFailureIsReplacedByTheNext",
                               {"fail A"},
                               {"settle", "fail A"},
                               {"Compile Failed: A #1", "Compile Failed: A #2"},
                               {"Compile Failed: A #2"}},
                      HeldCase{"AHeldFailureGoesWhenItsSourceCompiles",
                               {"fail A", "fail B"},
                               {"settle", "pass A"},
                               {"Compile Failed: A #1", "Compile Failed: B #1", "Compile Succeeded: A #2"},
                               {"Compile Failed: B #1", "Compile Succeeded: A #2"}}),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// The report the start-up compile posts at once offers the click and is
// escaped for a service that reads markup, though the service takes its time
// to say so.
TEST_F(NotifierOnPrivateBus, AReportPostedBeforeTheServiceAnswersWaitsForWhatItCanDo)
{
    fake_.capabilities =
        QStringList{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    fake_.holdCapabilities = true;
    startFakeService();
    notifier().registerApplication(QString());
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("if a <b then c & d"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                QVariant(QStringLiteral("/w/app.coffee")));
    ASSERT_TRUE(waitFor([&] { return !fake_.calls(QStringLiteral("GetCapabilities")).isEmpty(); }));
    // The question has arrived and is unanswered, so the report must still be held. This shows
    // that the form checked below was chosen after the answer and not by luck of timing.
    EXPECT_TRUE(notifier().holdsReports());
    ASSERT_TRUE(fake_.answerCapabilities());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(fake_.notifiesBeforeCapabilities().isEmpty()) << "sent before the service had answered";
    EXPECT_EQ(calls.first().body, QStringLiteral("if a &lt;b then c &amp; d"));
    EXPECT_EQ(calls.first().actions.value(0), QStringLiteral("default"));
}

// A service that never says what it can do still gets the reports, once the
// bound has passed, as plain ones, in the order they were posted; should it
// answer after all, the reports from then on go out as it asks.
TEST_F(NotifierOnPrivateBus, AServiceThatNeverAnswersGetsPlainReportsInOrderAfterTheBound)
{
    fake_.capabilities =
        QStringList{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    fake_.holdCapabilities = true;
    startFakeService();
    // The bound has to be given on this first use of the notifier. Here it is the notifier's own
    // waiting time and not the patient one of the other tests, because its running out is what is
    // tested.
    notifier({}, DBusDesktopNotifier::capabilityWait).registerApplication(QString());
    const QStringList bodies{QStringLiteral("one <b>"), QStringLiteral("two & three"),
                             QStringLiteral("four")};
    notifier().postNotification(QStringLiteral("Compile Failed"), bodies[0], QStringLiteral("Compile Failed"),
                                std::nullopt, 0, true, QVariant());
    notifier().postNotification(QStringLiteral("Compile Failed"), bodies[1], QStringLiteral("Compile Failed"),
                                std::nullopt, 0, true, QVariant(QStringLiteral("/w/a.coffee")));
    notifier().postNotification(QStringLiteral("Compile Succeeded"), bodies[2],
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false,
                                QVariant(QStringLiteral("/w/b.coffee")));

    const QList<NotifyCall> calls = waitForNotifies(3);
    ASSERT_EQ(calls.size(), 3);
    // The first two texts contain characters that would be escaped, and the last two reports have
    // a source that would give them an action. That neither shows up proves that nothing was
    // assumed about the service.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].body, bodies[i]) << "not escaped for a service that has not said it reads markup";
        EXPECT_TRUE(calls[i].actions.isEmpty()) << i;
    }
    // All three came while the question was still open, so it was the bound that released them and
    // not an answer.
    EXPECT_EQ(fake_.notifiesBeforeCapabilities().size(), 3);
    EXPECT_FALSE(notifier().holdsReports());

    // The fake still holds the call, so the answer can be sent long after the notifier stopped
    // waiting for it. The report after it must then be escaped and offer the click.
    ASSERT_TRUE(fake_.answerCapabilities());
    waitForAnswers();
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("late <"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                QVariant(QStringLiteral("/w/c.coffee")));
    const QList<NotifyCall> later = waitForNotifies(4);
    ASSERT_EQ(later.size(), 4);
    EXPECT_EQ(later[3].body, QStringLiteral("late &lt;"));
    EXPECT_EQ(later[3].actions.value(0), QStringLiteral("default"));
}

// Another service takes the notification name over (a daemon started in the
// first one's place): it is asked what it can do, the reports wait for its
// answer, and the ids the first one gave are not offered to it.
TEST_F(NotifierOnPrivateBus, AServiceThatTakesTheNameOverIsAskedAgainWhileReportsWait)
{
    startFakeService();
    registerAndLearnCapabilities();
    const QVariant source(QStringLiteral("/w/app.coffee"));
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("first"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, source);
    ASSERT_EQ(waitForNotifies(1).size(), 1);
    // The notifier now knows the first service's id for this source. Without that the check on
    // replacesId below would prove nothing.
    waitForAnswers();

    FakeNotificationService successor;
    successor.capabilities =
        QStringList{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    successor.holdCapabilities = true;
    const QString successorName = uniqueName(QStringLiteral("successor"));
    // A local object so that the clean-up also runs when an assertion leaves the test early. It is
    // declared before successorBus and after successor, so on the way out the bus handle goes
    // first, then this unregisters the object and disconnects, and only then is the service object
    // destroyed.
    struct Connection {
        QString name;
        ~Connection()
        {
            QDBusConnection(name).unregisterObject(objectPath);
            QDBusConnection::disconnectFromBus(name);
        }
    } cleanup{successorName};
    QDBusConnection successorBus = QDBusConnection::connectToBus(session_.busAddress(), successorName);
    ASSERT_TRUE(successorBus.isConnected());
    ASSERT_TRUE(successorBus.registerVirtualObject(objectPath, &successor));
    // The name can be taken over only because startFakeService registered it with
    // AllowReplacement.
    ASSERT_TRUE(successorBus.interface()
                    ->registerService(service, QDBusConnectionInterface::ReplaceExistingService,
                                      QDBusConnectionInterface::DontAllowReplacement)
                    .isValid());

    // Shows that the notifier has noticed the new owner. The report posted next therefore meets a
    // service that has not yet said what it can do, and has to wait.
    ASSERT_TRUE(waitFor([&] { return !successor.calls(QStringLiteral("GetCapabilities")).isEmpty(); }));
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("second <"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, source);
    ASSERT_TRUE(successor.answerCapabilities());
    ASSERT_TRUE(waitFor([&] { return !successor.calls(QStringLiteral("Notify")).isEmpty(); }));
    const NotifyCall call = NotifyCall::from(successor.calls(QStringLiteral("Notify")).first());
    EXPECT_TRUE(successor.notifiesBeforeCapabilities().isEmpty()) << "sent before the successor had answered";
    EXPECT_EQ(call.body, QStringLiteral("second &lt;"));
    EXPECT_EQ(call.actions.value(0), QStringLiteral("default"));
    // Checked on the call itself because the screen would not show it: the successor has nothing
    // under the old id and would give out a new one either way.
    EXPECT_EQ(call.replacesId, 0u) << "an id of the service that is gone";
    EXPECT_EQ(fake_.calls(QStringLiteral("Notify")).size(), 1);
}

TEST_F(SignallingService, ReplacingKeepsTheIdAndClosingNamesIt)
{
    startFakeService();
    notifier().registerApplication(QString());
    waitForAnswers();
    const QVariant source(QStringLiteral("/w/app.coffee"));
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("1"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, source);
    ASSERT_EQ(waitForNotifies(1).size(), 1);
    waitForAnswers();
    // Looked up while the first failure is on screen, since the second one overwrites the text
    // under the same id.
    const uint first = fake_.idShowing(QStringLiteral("Compile Failed: 1"));
    ASSERT_NE(first, 0u);
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("2"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true, source);
    const QList<NotifyCall> calls = waitForNotifies(2);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1].replacesId, first);
    waitForAnswers();
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("/w/app.coffee"),
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, source);
    ASSERT_EQ(waitForNotifies(3).size(), 3);
    // Read without waiting for it, so the test also requires that the close reaches the service
    // ahead of the third Notify.
    const QList<QDBusMessage> closes = fake_.calls(QStringLiteral("CloseNotification"));
    ASSERT_EQ(closes.size(), 1);
    EXPECT_EQ(closes.first().arguments().value(0).toUInt(), first);
    EXPECT_EQ(closes.first().signature(), QStringLiteral("u"));
    // A pass does not take over the failure's notification: the failure is closed by its id and
    // the pass is sent with nothing to replace.
    EXPECT_EQ(waitForNotifies(3)[2].replacesId, 0u) << "the passing report comes up anew";
}

// Where the service tells of clicks, a report about a source offers the
// default action, and invoking it hands the source to the click handler.
struct ClickCase {
    // opens is true only in the row where the service announces actions and the report has a
    // source; in the rows where one of the two is missing it is false.
    const char *name;
    bool serviceHasActions;
    bool aboutASource;
    bool opens;
};

void PrintTo(const ClickCase &row, std::ostream *out)
{
    *out << row.name;
}

class NotificationClick : public SignallingService, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(NotificationClick, OpensTheSourceItIsAbout)
{
    const ClickCase &row = GetParam();
    // Has to come before the service is started, as the notifier asks for the capabilities when it
    // registers below.
    if (row.serviceHasActions)
        fake_.capabilities.append(QStringLiteral("actions"));
    startFakeService();
    QVariantList clicked;
    QStringList descriptions;
    notifier().setClickHandler([&](const QVariant &context, const QString &description) {
        clicked.append(context);
        descriptions.append(description);
    });
    registerAndLearnCapabilities();

    const QString source = QStringLiteral("/w/lib/app.coffee");
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("x"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                row.aboutASource ? QVariant(source) : QVariant());
    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    waitForAnswers();
    // The action must be offered exactly when a click can open something, so a row that opens
    // nothing expects an empty list.
    EXPECT_EQ(calls[0].actions.isEmpty(), !row.opens)
        << calls[0].actions.join(QLatin1Char(',')).toStdString();
    if (row.opens) {
        EXPECT_EQ(calls[0].actions.value(0), QStringLiteral("default"));
    }

    const uint id = fake_.idShowing(QStringLiteral("Compile Failed: x"));
    // An action on some other notification, and another action key, open nothing.
    emitSignal(QStringLiteral("ActionInvoked"), {id + 100, QStringLiteral("default")});
    // The two signals that must be ignored go out before the right one on the same connection.
    // Once the right click has been handled they have been delivered too, and the comparison with
    // exactly one source shows that they had no effect.
    emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("something-else")});
    emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    // Needed most by the rows that expect no click: without the round trips an empty list could
    // just mean that the signals had not arrived yet.
    settle(*serviceBus_);
    settle(*notifierBus_);
    if (row.opens) {
        EXPECT_TRUE(waitFor([&] { return !clicked.isEmpty(); }));
        EXPECT_EQ(clicked, QVariantList{source});
        EXPECT_EQ(descriptions, QStringList{QStringLiteral("x")}) << "with what the notification says";
    } else {
        EXPECT_TRUE(clicked.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Services, NotificationClick,
                         ::testing::Values(ClickCase{"ServiceWithActions", true, true, true},
                                           ClickCase{"ServiceWithoutActions", false, true, false},
                                           ClickCase{"ReportAboutNoSource", true, false, false}),
                         [](const ::testing::TestParamInfo<ClickCase> &info) {
                             return std::string(info.param.name);
                         });

// The bus hands the notifier a Notify's answer after signals that came behind
// it, so a click can come before the id it is about.
TEST_F(NotifierOnPrivateBus, AClickThatComesBeforeTheIdStillOpensTheSource)
{
    fake_.capabilities.append(QStringLiteral("actions"));
    // The fake then sends ActionInvoked ahead of each Notify reply. On this fresh fake the click
    // names id 1 before the notifier has been told that its report got id 1.
    fake_.clickAtOnce = true;
    startFakeService();
    QVariantList clicked;
    notifier().setClickHandler([&](const QVariant &context, const QString &) { clicked.append(context); });
    registerAndLearnCapabilities();
    notifier().postNotification(QStringLiteral("Compile Failed"), QStringLiteral("x"),
                                QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                QVariant(QStringLiteral("/w/app.coffee")));
    EXPECT_TRUE(waitFor([&] { return !clicked.isEmpty(); }));
    EXPECT_EQ(clicked, QVariantList{QStringLiteral("/w/app.coffee")});
}

TEST(DBusDesktopNotifierRegistration, TheShippedRegistrationNamesEveryReportAllOn)
{
    RecordingReporter console;
    // An unconnected bus: only the registration is under test here.
    QDBusConnection noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                          uniqueName(QStringLiteral("nobus")));
    DBusDesktopNotifier notifier(&console, noBus);
    notifier.registerApplication(QString());
    // Without a bus other records may well be written, so only those about the registration count
    // as a failure here.
    for (const QString &record : std::as_const(console.records))
        EXPECT_FALSE(record.contains(QStringLiteral("notifications (")))
            << "the registration should be found: " << record.toStdString();
    EXPECT_EQ(notifier.applicationName(), QStringLiteral("Torvane"));

    // Reads the file a second time on its own, so the names are checked as they are in the file
    // and not as the notifier understood them.
    QFile file(QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject registration = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(registration.value(QStringLiteral("applicationName")).toString(), QStringLiteral("Torvane"));
    QStringList names;
    for (const QJsonValue &entry : registration.value(QStringLiteral("notifications")).toArray()) {
        names.append(entry.toObject().value(QStringLiteral("name")).toString());
        EXPECT_TRUE(entry.toObject().value(QStringLiteral("enabled")).toBool()) << names.last().toStdString();
    }
    // The list is compared whole and in order, so a report name added to, removed from or moved
    // within the shipped registration has to be changed here as well.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Compile Succeeded"), QStringLiteral("Compile Failed"),
                                  QStringLiteral("CoffeeScript compiler not found"),
                                  QStringLiteral("Node executable not found"),
                                  QString::fromLatin1(ReportFanOut::summaryName)}));
    QDBusConnection::disconnectFromBus(noBus.name());
}

TEST(DBusDesktopNotifierWithoutBus, SaysSoOnceAndPostingDoesNothing)
{
    RecordingReporter console;
    QTemporaryDir dir;
    const QString name = uniqueName(QStringLiteral("nobus"));
    // The socket path lies in a new, empty directory, so nothing can be listening there. The
    // result is a named but unconnected handle, which the test confirms before it goes on.
    QDBusConnection noBus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")), name);
    ASSERT_FALSE(noBus.isConnected());
    {
        DBusDesktopNotifier notifier(&console, noBus);
        notifier.registerApplication(QString());
        for (int i = 0; i < 3; ++i)
            notifier.postNotification(QStringLiteral("Compile Failed"), QStringLiteral("x"),
                                      QStringLiteral("Compile Failed"), tiffOf(sampleImage()), 0, true,
                                      QVariant());
        // Runs what the posts may have queued, so that a second complaint would be in the records
        // before they are counted.
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(console.records.size(), 1) << console.records.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(console.records.first().contains(QStringLiteral("no D-Bus session bus")))
        << console.records.first().toStdString();
    QDBusConnection::disconnectFromBus(name);
}

// How an outcome's picture travels: by name where the service can find it
// (the application installed, the theme holding the name), else as pixels no
// larger than a notification shows them.
struct IconCase {
    // notificationName is used as title and as name, and it decides which picture is meant.
    // resolvable lists the icon names the service could find. A row expects either a name, or
    // pixels with that side length, or neither when the application's own icon already says it.
    const char *name;
    std::vector<const char *> resolvable;
    const char *notificationName;
    // Expected: the image-path hint (empty for none), the image-data size (0
    // for none).
    const char *imagePath;
    int imageSide;
};

void PrintTo(const IconCase &row, std::ostream *out)
{
    *out << row.name;
}

class NotificationIcons : public NotifierOnPrivateBus, public ::testing::WithParamInterface<IconCase> {};

TEST_P(NotificationIcons, GoByNameOrAsASmallPicture)
{
    const IconCase &row = GetParam();
    startFakeService();
    QStringList resolvable;
    for (const char *name : row.resolvable)
        resolvable.append(QString::fromUtf8(name));
    // Takes the place of the resolver the fixture installs, which finds nothing. The list is
    // captured by value because the notifier lives on in the fixture after this test's own
    // variables are gone.
    notifier().setIconResolver([resolvable](const QString &name) { return resolvable.contains(name); });
    // The size of the application's own pictures.
    QImage large(256, 256, QImage::Format_ARGB32);
    // At 256 pixels a side the picture is offered in the size of the application's own, so the
    // rows that expect pixels also show that it is scaled down to largestImageSide.
    large.fill(qRgba(40, 80, 120, 255));
    const QString name = QString::fromUtf8(row.notificationName);
    notifier().postNotification(name, QStringLiteral("x"), name, tiffOf(large), 0, false, QVariant());

    const QList<NotifyCall> calls = waitForNotifies(1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().appIcon, QStringLiteral("torvane"));
    EXPECT_EQ(calls.first().hints.value(QStringLiteral("image-path")).toString(),
              QString::fromUtf8(row.imagePath));
    const std::optional<DecodedImage> image = imageHint(calls.first().hints);
    EXPECT_EQ(image.has_value(), row.imageSide > 0);
    if (image) {
        EXPECT_EQ(image->width, row.imageSide);
        EXPECT_EQ(image->height, row.imageSide);
        EXPECT_EQ(image->data.size(), image->rowstride * image->height);
    }
}

// With only "torvane" found, a success needs no hint, because the icon name sent with the call is
// enough. A failure asks for "dialog-error" instead; when that name is not found it falls back to
// pixels even though the application is installed. A missing tool uses the theme's name without
// "torvane" being found at all.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, NotificationIcons,
    ::testing::Values(
        IconCase{"InstalledSuccessByTheApplicationsName", {"torvane"}, "Compile Succeeded", "", 0},
        IconCase{"InstalledSummaryByTheApplicationsName", {"torvane"}, ReportFanOut::summaryName, "", 0},
        IconCase{"FailureByTheThemesName", {"torvane", "dialog-error"}, "Compile Failed", "dialog-error", 0},
        IconCase{
            "MissingToolByTheThemesName", {"dialog-error"}, "Node executable not found", "dialog-error", 0},
        IconCase{"FailureWithoutTheThemesNameAsASmallPicture",
                 {"torvane"},
                 "Compile Failed",
                 "",
                 DBusDesktopNotifier::largestImageSide},
        IconCase{"NotInstalledAsASmallPicture",
                 {},
                 "Compile Succeeded",
                 "",
                 DBusDesktopNotifier::largestImageSide}),
    [](const ::testing::TestParamInfo<IconCase> &info) { return std::string(info.param.name); });

// What a scan leaves on screen besides its sources' failures: its summary,
// which the next one replaces under its id and which offers no click, and a
// source's notification taken away without another in its place.
TEST_F(SignallingService, AFoldersSummaryReplacesItsLastAndAWithdrawnSourceGoes)
{
    fake_.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};
    startFakeService();
    registerAndLearnCapabilities();
    // The two contexts differ only in the folder. The summary for /w may thus replace the earlier
    // one for /w but must leave the one for /v alone.
    const QVariant summary = DesktopNotifier::folderContext(QStringLiteral("/w"), QStringLiteral("summary"));
    const QVariant other = DesktopNotifier::folderContext(QStringLiteral("/v"), QStringLiteral("summary"));
    const QString failed = QStringLiteral("Compile Failed");
    const QString name = QString::fromLatin1(ReportFanOut::summaryName);

    notifier().postNotification(failed, QStringLiteral("a broke"), failed, std::nullopt, 0, true,
                                QVariant(QStringLiteral("/w/a.coffee")));
    notifier().postNotification(QStringLiteral("Compiled 9 files in w"), std::nullopt, name, std::nullopt, 0,
                                false, summary);
    notifier().postNotification(QStringLiteral("Compiled 4 files in v"), std::nullopt, name, std::nullopt, 0,
                                false, other);
    ASSERT_EQ(waitForNotifies(3).size(), 3);
    waitForAnswers();
    // The summary is posted without a description, so the fake's text ends right after the colon
    // and the space.
    const uint first = fake_.idShowing(QStringLiteral("Compiled 9 files in w: "));
    ASSERT_NE(first, 0u);

    notifier().postNotification(QStringLiteral("Compiled 12 files in w"), std::nullopt, name, std::nullopt, 0,
                                false, summary);
    notifier().withdrawNotification(QVariant(QStringLiteral("/w/a.coffee")));
    // Nothing was ever shown for this source, so withdrawing it must send nothing. The count of a
    // single CloseNotification below belongs to the source that did have a notification.
    notifier().withdrawNotification(QVariant(QStringLiteral("/w/never-shown.coffee")));
    const QList<NotifyCall> calls = waitForNotifies(4);
    ASSERT_EQ(calls.size(), 4);
    waitForAnswers();
    EXPECT_EQ(calls[3].replacesId, first);
    EXPECT_TRUE(calls[1].actions.isEmpty()) << "a summary opens no source";
    EXPECT_FALSE(calls[0].actions.isEmpty());
    // Waits because the close may still be on its way. The expected list is written in the order
    // of string sorting, where "12" comes before "4" as the first digits are compared.
    EXPECT_TRUE(waitFor([&] {
        return sorted(fake_.screen()) == QStringList{QStringLiteral("Compiled 12 files in w: "),
                                                     QStringLiteral("Compiled 4 files in v: ")};
    })) << fake_.screen().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(fake_.calls(QStringLiteral("CloseNotification")).size(), 1);
    EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
}

// "Does not answer" only for a service that has not answered: one whose
// later calls get their answers is busy, not gone. Once it was said, the
// next answer says the notifications are back.
struct SilenceCase {
    // The unanswered calls are the first ones, so with 3 posted and 2 unanswered it is the last
    // call that gets its answer.
    const char *name;
    // The Notify calls posted at once, and how many of the first of them get
    // no answer.
    int posted;
    int unanswered;
    bool toldSilent;
};

void PrintTo(const SilenceCase &row, std::ostream *out)
{
    *out << row.name;
}

class ServiceSilence : public NotifierOnPrivateBus, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(ServiceSilence, IsToldOnlyWhenNoLaterCallWasAnswered)
{
    const SilenceCase &row = GetParam();
    startFakeService();
    registerAndLearnCapabilities();
    // The calls made while registering must be answered before the fake goes quiet and the short
    // timeout applies, or they would mix with the ones that are counted.
    waitForAnswers();
    // Short, so that the unanswered calls end soon, yet long enough for a
    // loaded machine's answer to the others; the calls all go out before the
    // first could run out.
    notifier().setReplyTimeout(std::chrono::milliseconds(3000));
    fake_.unansweredNotifies = row.unanswered;
    for (int i = 0; i < row.posted; ++i)
        notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("#%1").arg(i),
                                    QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, QVariant());
    ASSERT_EQ(waitForNotifies(row.posted).size(), row.posted);
    // Here an answer also means one that has run out of time, so in the rows with silent calls
    // this lasts until their timeout has passed. Only then is it settled whether the console was
    // told.
    waitForAnswers();
    const QString silent = QStringLiteral("does not answer");
    if (!row.toldSilent) {
        EXPECT_TRUE(console_.records.isEmpty()) << console_.records.join(QLatin1Char('\n')).toStdString();
        return;
    }
    // Three calls ran out of time, yet one record is expected: the silence is told as a state and
    // not call by call.
    ASSERT_EQ(console_.records.size(), 1) << console_.records.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(console_.records.first().contains(silent)) << console_.records.first().toStdString();

    // It answers again.
    notifier().postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("back"),
                                QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, QVariant());
    // The fake has used up its unanswered calls by now, so this report gets a normal reply, and
    // that reply brings the second record.
    EXPECT_TRUE(waitFor([&] { return console_.records.size() == 2; }));
    EXPECT_EQ(console_.records.value(1), QStringLiteral("Desktop notifications are shown again."));
}

// With two of three unanswered the last call is answered, which shows that the service is alive,
// and the console stays quiet. Only when all three run out is it told.
INSTANTIATE_TEST_SUITE_P(Answers, ServiceSilence,
                         ::testing::Values(SilenceCase{"AllAnswered", 3, 0, false},
                                           SilenceCase{"ALaterCallAnswered", 3, 2, false},
                                           SilenceCase{"NoneAnswered", 3, 3, true}),
                         [](const ::testing::TestParamInfo<SilenceCase> &info) {
                             return std::string(info.param.name);
                         });

// The real thing a user meets: a notification daemon on a display.
TEST(DBusDesktopNotifierWithDunst, TheReportsAppearOnTheDesktop)
{
    DesktopSession session;
    // Unlike the fixture, this starts the session with its default settings, as the test needs the
    // display and the daemon that the fixture switches off.
    ASSERT_TRUE(session.start()) << session.error().toStdString();
    ASSERT_TRUE(session.startMonitor()) << session.error().toStdString();

    const QString name = uniqueName(QStringLiteral("notifier"));
    RecordingReporter console;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), name);
        ASSERT_TRUE(bus.isConnected());
        DBusDesktopNotifier notifier(&console, bus);
        notifier.registerApplication(QString());
        notifier.postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("/w/app.coffee"),
                                  QStringLiteral("Compile Succeeded"), tiffOf(sampleImage()), 0, false,
                                  QVariant());
        notifier.postNotification(QStringLiteral("Compile Failed"), QStringLiteral("app.coffee:1:1: error"),
                                  QStringLiteral("Compile Failed"), tiffOf(sampleImage()), 0, true,
                                  QVariant());

        // The monitor's text is searched for two Notify calls and for the title of the second one
        // in quotes, as the monitor prints strings. This proves the calls were made; what the
        // daemon did with them is asked separately below.
        EXPECT_TRUE(waitFor([&] {
            const QByteArray recorded = session.monitorOutput();
            return recorded.count("member=Notify") >= 2 && recorded.contains("\"Compile Failed\"");
        })) << session.monitorOutput().toStdString();

        // Kept outside the wait so that the failure message can give the last number read.
        int displayed = 0;
        EXPECT_TRUE(waitFor([&] {
            QProcess count;
            // The session's environment carries what leads the tool to this session's bus; with
            // the test's own environment it would look for another daemon.
            count.setProcessEnvironment(session.environment());
            count.start(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")});
            if (!count.waitForFinished(waitMs))
                return false;
            // Output that is not a number reads as 0, so a daemon that is not ready yet just leads
            // to another try.
            displayed = count.readAllStandardOutput().trimmed().toInt();
            return displayed >= 2;
        })) << "dunst displays "
            << displayed;
        EXPECT_TRUE(waitFor([&] { return !notifier.awaitsAnswers(); }));
        EXPECT_TRUE(console.records.isEmpty()) << console.records.join(QLatin1Char('\n')).toStdString();
    }
    QDBusConnection::disconnectFromBus(name);
    session.stop();
}

// Runs dunstctl against the session's daemon; its output.
QByteArray dunstctl(const DesktopSession &session, const QStringList &arguments)
{
    // Gives back an empty array when the tool does not finish in time. The exit code is not looked
    // at, so callers judge by the output or by what happens on the screen afterwards.
    QProcess control;
    control.setProcessEnvironment(session.environment());
    control.start(QStringLiteral("dunstctl"), arguments);
    if (!control.waitForFinished(waitMs))
        return {};
    return control.readAllStandardOutput();
}

// Counts what dunst shows now.
int dunstDisplayed(const DesktopSession &session)
{
    return dunstctl(session, {QStringLiteral("count"), QStringLiteral("displayed")}).trimmed().toInt();
}

// Runs xdotool on the session's display; its output.
QByteArray xdotool(const DesktopSession &session, const QStringList &arguments)
{
    // The environment takes the tool to the session's own display, so the pointer of the desktop
    // the tests run on is not touched.
    QProcess tool;
    tool.setProcessEnvironment(session.environment());
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(waitMs))
        return {};
    return tool.readAllStandardOutput();
}

// What a user sees on a real desktop: a file saved broken again and again
// shows once, compiling it takes the failure away, and a click on a failure
// asks for its source.
TEST(DBusDesktopNotifierWithDunst, AFileShowsOnceAndAClickOnItsFailureAsksForIt)
{
    DesktopSession session;
    ASSERT_TRUE(session.start()) << session.error().toStdString();
    ASSERT_TRUE(session.startMonitor()) << session.error().toStdString();

    const QString name = uniqueName(QStringLiteral("notifier"));
    RecordingReporter console;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), name);
        ASSERT_TRUE(bus.isConnected());
        // Given the patient bound, so that on a slow machine the first report still waits for
        // dunst's capabilities and offers the click.
        DBusDesktopNotifier notifier(&console, bus,
                                     QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath),
                                     DBusDesktopNotifier::Reconnect(), patientBound);
        const auto answered = [&] { return waitFor([&] { return !notifier.awaitsAnswers(); }); };
        QVariantList clicked;
        notifier.setClickHandler([&](const QVariant &context, const QString &) { clicked.append(context); });
        // The first report goes out at once, as at start-up: it still offers
        // the click dunst tells of.
        notifier.registerApplication(QString());

        const QVariant app(QStringLiteral("/w/app.coffee"));
        // Each save is seen on the bus and answered before the next is posted, so the next report
        // can name the id dunst gave. Three saves then have to leave one notification on display.
        for (int save = 1; save <= 3; ++save) {
            notifier.postNotification(QStringLiteral("Compile Failed"), QStringLiteral("save %1").arg(save),
                                      QStringLiteral("Compile Failed"), std::nullopt, 0, true, app);
            ASSERT_TRUE(waitFor([&] { return session.monitorOutput().count("member=Notify") >= save; }));
            ASSERT_TRUE(answered());
        }
        EXPECT_TRUE(waitFor([&] { return dunstDisplayed(session) == 1; })) << dunstDisplayed(session);

        notifier.postNotification(QStringLiteral("Compile Succeeded"), QStringLiteral("/w/app.coffee"),
                                  QStringLiteral("Compile Succeeded"), std::nullopt, 0, false, app);
        EXPECT_TRUE(waitFor([&] { return session.monitorOutput().contains("member=CloseNotification"); }))
            << session.monitorOutput().toStdString();
        ASSERT_TRUE(answered());
        // The success alone is up: the failure went when the file compiled.
        EXPECT_TRUE(waitFor([&] { return dunstDisplayed(session) == 1; })) << dunstDisplayed(session);

        // The success goes by itself in time; here the user closes it, then
        // another file fails and the user clicks on that failure.
        dunstctl(session, {QStringLiteral("close-all")});
        // Waiting for an empty screen makes the next count of one belong to the new failure and
        // not to the success that was up before.
        ASSERT_TRUE(waitFor([&] { return dunstDisplayed(session) == 0; }));
        notifier.postNotification(QStringLiteral("Compile Failed"),
                                  QStringLiteral("lib/other.coffee:1:1: error"),
                                  QStringLiteral("Compile Failed"), std::nullopt, 0, true,
                                  QVariant(QStringLiteral("/w/lib/other.coffee")));
        ASSERT_TRUE(waitFor([&] { return dunstDisplayed(session) == 1; }));
        QByteArray window;
        // Searched for repeatedly, as dunst may count a notification as displayed before its
        // window can be found.
        ASSERT_TRUE(waitFor([&] {
            window = xdotool(session, {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--class"), QStringLiteral("Dunst")})
                         .trimmed();
            return !window.isEmpty();
        }));
        // xdotool prints one window id on each line. The output was trimmed above, so the last
        // element is an id and not the empty piece after a final line break.
        window = window.split('\n').last();
        // Moving and clicking are chained in one run, so nothing comes in between. The point lies
        // 20 pixels in from the window's top left corner, and 1 is the left button.
        xdotool(session,
                {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(window),
                 QStringLiteral("20"), QStringLiteral("20"), QStringLiteral("click"), QStringLiteral("1")});
        EXPECT_TRUE(waitFor([&] { return !clicked.isEmpty(); })) << session.monitorOutput().toStdString();
        EXPECT_EQ(clicked, QVariantList{QStringLiteral("/w/lib/other.coffee")});
        // The handler could only have been reached through the daemon's signal; the monitor
        // confirms that it was on the bus.
        EXPECT_TRUE(session.monitorOutput().contains("member=ActionInvoked"));
        ASSERT_TRUE(answered());
        EXPECT_TRUE(console.records.isEmpty()) << console.records.join(QLatin1Char('\n')).toStdString();
    }
    QDBusConnection::disconnectFromBus(name);
    session.stop();
}

} // namespace
