// The words a user gets for each inotify limit, from values a real machine may
// have but a test cannot set: a machine-wide setting lower than the
// namespace's, settings that cannot be read, and values already above the
// suggested floor. Reaching the limits for real is in the fallback tests.
#include "platform/watch/InotifyLimit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Kind = InotifyLimit::Kind;

// Feeds InotifyLimit made-up values and checks the setting it picks and the words it builds. The
// first table passes a machine-wide and a namespace value to chooseSetting(), then hands the
// result to suggestedValue() and notice(). The second gives notice() an empty setting and checks
// the wording for each kind of limit. The last test covers the descriptor limit, which has no
// setting, and reads the real watch setting of the machine it runs on.
struct SettingCase {
    const char *name;
    Kind kind;
    // In both values -1 means the setting could not be read, while 0 is a real limit that allows
    // nothing.
    long long machineValue;
    long long namespaceValue;
    // The lower readable value is in force and decides the name: fs.inotify.* for the machine,
    // user.* for the namespace. With neither readable, the machine's name is expected with -1.
    const char *expectedName;
    long long expectedValue;
    // At least 524288 for watches and 1024 for instances. The rows already above that expect
    // double the value: 1000000 gives 2000000, and 4096 gives 8192.
    long long suggested;
};

// GoogleTest finds this overload by argument type and prints the row's name in its output instead
// of the struct's raw bytes.
void PrintTo(const SettingCase &c, std::ostream *out)
{
    *out << c.name;
}

class InotifyLimitSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(InotifyLimitSettingTest, NamesTheSettingInForceAndSuggestsAHigherValue)
{
    const SettingCase &c = GetParam();
    // With 8192 and 10 the namespace's 10 wins; with 1000000 and -1 the unreadable value must not
    // count as the lower one.
    const InotifyLimit::Setting setting =
        InotifyLimit::chooseSetting(c.kind, c.machineValue, c.namespaceValue);
    EXPECT_EQ(setting.name.toStdString(), c.expectedName);
    EXPECT_EQ(setting.value, c.expectedValue);
    EXPECT_EQ(InotifyLimit::suggestedValue(c.kind, setting.value), c.suggested);

    // The poll interval goes in as milliseconds and comes out in words as seconds: 2000 reads "2
    // seconds".
    const InotifyLimit::Notice notice = InotifyLimit::notice(c.kind, setting, 2000);
    const QString command = QStringLiteral("sudo sysctl %1=%2").arg(setting.name).arg(c.suggested);
    EXPECT_TRUE(notice.text.contains(QStringLiteral("(%1)").arg(setting.name))) << notice.text.toStdString();
    // Nothing may follow the command, not even a full stop, which would become part of the value
    // when pasted into a terminal.
    EXPECT_TRUE(notice.text.endsWith(QStringLiteral("To raise the limit, run: ") + command))
        << notice.text.toStdString();
    EXPECT_TRUE(notice.text.contains(QStringLiteral(" checked every 2 seconds instead.")))
        << notice.text.toStdString();
    EXPECT_TRUE(notice.summary.contains(
        QStringLiteral("(%1 = %2, raise it with: %3)").arg(setting.name).arg(setting.value).arg(command)))
        << notice.summary.toStdString();
}

// The last argument turns each row's name into the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Values, InotifyLimitSettingTest,
                         ::testing::Values(SettingCase{"WatchesLowerInNamespace", Kind::Watches, 8192, 10,
                                                       "user.max_inotify_watches", 10, 524288},
                                           SettingCase{"WatchesLowerOnMachine", Kind::Watches, 8192, 65536,
                                                       "fs.inotify.max_user_watches", 8192, 524288},
                                           SettingCase{"WatchesAlreadyHigh", Kind::Watches, 1000000, -1,
                                                       "fs.inotify.max_user_watches", 1000000, 2000000},
                                           SettingCase{"WatchesOnlyNamespaceReadable", Kind::Watches, -1, 100,
                                                       "user.max_inotify_watches", 100, 524288},
                                           SettingCase{"WatchesNothingReadable", Kind::Watches, -1, -1,
                                                       "fs.inotify.max_user_watches", -1, 524288},
                                           SettingCase{"InstancesNone", Kind::Instances, 128, 0,
                                                       "user.max_inotify_instances", 0, 1024},
                                           SettingCase{"InstancesLowerOnMachine", Kind::Instances, 128, 512,
                                                       "fs.inotify.max_user_instances", 128, 1024},
                                           SettingCase{"InstancesAlreadyHigh", Kind::Instances, 4096, 8192,
                                                       "fs.inotify.max_user_instances", 4096, 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each row's words are complete sentences with every blank filled in, and the
// poll reason describe shows is the limit's own.
struct WordsCase {
    const char *name;
    Kind kind;
    const char *pollReason;
    // A piece of the notice's text, not the whole of it. The descriptor row expects ulimit advice
    // where the others expect a command.
    const char *whatToDo;
};

void PrintTo(const WordsCase &c, std::ostream *out)
{
    *out << c.name;
}

class InotifyLimitWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(InotifyLimitWordsTest, SaysWhatHappenedHowOftenFoldersArePolledAndWhatToDo)
{
    const WordsCase &c = GetParam();
    const InotifyLimit::Notice notice = InotifyLimit::notice(c.kind, InotifyLimit::Setting{}, 500);
    for (const QString &words : {notice.text, notice.summary}) {
        // A brace left in either text means a placeholder was never filled, even though the
        // setting passed in is empty.
        EXPECT_FALSE(words.contains(QLatin1Char('{')) || words.contains(QLatin1Char('}')))
            << words.toStdString();
    }
    EXPECT_TRUE(notice.text.contains(QLatin1String(" checked every 0.5 seconds instead.")))
        << notice.text.toStdString();
    EXPECT_TRUE(notice.text.contains(QLatin1String(c.whatToDo))) << notice.text.toStdString();
    EXPECT_FALSE(notice.summary.isEmpty());
    EXPECT_EQ(InotifyLimit::pollReason(c.kind).toStdString(), c.pollReason);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, InotifyLimitWordsTest,
    ::testing::Values(WordsCase{"Watches", Kind::Watches, "inotify watch limit", "To raise the limit, run: "},
                      WordsCase{"Instances", Kind::Instances, "inotify instance limit",
                                "To raise the limit, run: "},
                      WordsCase{"Descriptors", Kind::Descriptors, "no inotify instance",
                                "raise the open-files limit (ulimit -n) before starting"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InotifyLimitTest, NoSettingHoldsTheDescriptorLimitSoNoneIsNamed)
{
    EXPECT_TRUE(InotifyLimit::settingOf(Kind::Descriptors).name.isEmpty());
    // Both values are readable here, yet the kind alone decides that no setting is named.
    EXPECT_TRUE(InotifyLimit::chooseSetting(Kind::Descriptors, 10, 5).name.isEmpty());
    EXPECT_FALSE(InotifyLimit::notice(Kind::Descriptors, 2000).text.contains(QLatin1String("sysctl")));
    // The machine's own settings are read where they are.
    const InotifyLimit::Setting watches = InotifyLimit::settingOf(Kind::Watches);
    // Both possible names, fs.inotify.max_user_watches and user.max_inotify_watches, end this way,
    // so the check holds whichever is in force.
    EXPECT_TRUE(watches.name.endsWith(QLatin1String("_watches"))) << watches.name.toStdString();
    // This also rules out -1, so the test needs a machine where at least one of the two settings
    // can be read.
    EXPECT_GT(watches.value, 0);
}

} // namespace
