#include "compile/SnapshotMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

std::vector<std::pair<std::string, FileTime>> contents(const SnapshotMap &map)
{
    std::vector<std::pair<std::string, FileTime>> entries;
    map.forEach(
        [&](std::string_view key, const FileTime &time) { entries.emplace_back(std::string(key), time); });
    return entries;
}

TEST(SnapshotMapTest, EmptyMapFindsNothing)
{
    SnapshotMap map;
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.find("a.coffee").has_value());
    EXPECT_FALSE(map.contains(""));
    EXPECT_TRUE(contents(map).empty());
}

// A full compile starts from nothing; the map is filled again after it.
TEST(SnapshotMapTest, ClearedMapFindsNothingAndTakesEntriesAgain)
{
    SnapshotMap map;
    for (int i = 0; i < 1000; ++i)
        map.insertOrAssign("s" + std::to_string(i) + ".coffee", {i, 0});
    map.insertOrAssign(std::string(100'000, 'x'), {1, 1});
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains("s1.coffee"));
    EXPECT_TRUE(contents(map).empty());
    map.insertOrAssign("s1.coffee", {5, 6});
    EXPECT_EQ(contents(map), (std::vector<std::pair<std::string, FileTime>>{{"s1.coffee"s, FileTime{5, 6}}}));
}

TEST(SnapshotMapTest, OverwriteKeepsOneEntryWithTheLatestValueEvenAnEarlierDate)
{
    SnapshotMap map;
    map.insertOrAssign("lib/app.coffee", {200, 5});
    map.insertOrAssign("lib/app.coffee", {100, 7}); // a date that moved backwards replaces the later one
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.find("lib/app.coffee"), (FileTime{100, 7}));
}

// Keys are bytes: no folding of case, no trimming, no decoding, no end at a NUL.
TEST(SnapshotMapTest, KeysAreComparedAsExactBytes)
{
    const std::vector<std::string> keys = {"a.coffee",  "A.coffee", "a.COFFEE", "a.coffee ",
                                           " a.coffee", "lib",      "lib/",     "lib/a.coffee",
                                           "",          "\xff\xfe", "x\0y"s,    "x"};
    SnapshotMap map;
    for (std::size_t i = 0; i < keys.size(); ++i)
        map.insertOrAssign(keys[i], {static_cast<std::int64_t>(i), 0});
    ASSERT_EQ(map.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(map.find(keys[i]), (FileTime{static_cast<std::int64_t>(i), 0})) << "key #" << i;
    EXPECT_FALSE(map.contains("x\0z"s));
    EXPECT_FALSE(map.contains("a.coffe"));
}

TEST(SnapshotMapTest, DatesKeepTheirFullRange)
{
    const std::vector<FileTime> times = {
        {0, 0},
        {-1, 999'999'999},   // just before 1970
        {-2'208'988'800, 1}, // 1900
        {std::numeric_limits<std::int64_t>::min(), 0},
        {std::numeric_limits<std::int64_t>::max(), 999'999'999},
        {32'503'680'000, 123'456'789}, // year 3000
    };
    SnapshotMap map;
    for (std::size_t i = 0; i < times.size(); ++i)
        map.insertOrAssign("file" + std::to_string(i), times[i]);
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(map.find("file" + std::to_string(i)), times[i]) << "time #" << i;
}

// Enough entries of varying length to grow the table many times and fill many
// storage chunks, with a key longer than a chunk in the middle.
TEST(SnapshotMapTest, ManyEntriesAllFoundAndVisitedOnceInInsertionOrder)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 120'000; ++i)
        keys.push_back("src/module" + std::to_string(i % 97) + "/" + std::string(i % 61, 'x') +
                       std::to_string(i) + ".coffee");
    keys.insert(keys.begin() + 50'000, std::string(200'000, 'L'));
    keys.insert(keys.begin() + 50'001, std::string(65'536 - 16, 'M')); // exactly one chunk with its header

    SnapshotMap map;
    for (std::size_t i = 0; i < keys.size(); ++i)
        map.insertOrAssign(keys[i], {static_cast<std::int64_t>(i), static_cast<std::int32_t>(i % 1000)});
    // Overwrite a stride of them; the order of first insertion stays.
    for (std::size_t i = 0; i < keys.size(); i += 7)
        map.insertOrAssign(keys[i], {-static_cast<std::int64_t>(i), 1});

    ASSERT_EQ(map.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const FileTime expected =
            i % 7 == 0 ? FileTime{-static_cast<std::int64_t>(i), 1}
                       : FileTime{static_cast<std::int64_t>(i), static_cast<std::int32_t>(i % 1000)};
        ASSERT_EQ(map.find(keys[i]), expected) << "key #" << i;
    }
    const auto visited = contents(map);
    ASSERT_EQ(visited.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(visited[i].first, keys[i]) << "entry #" << i;
    EXPECT_FALSE(map.contains("src/module0/0.coffe"));
}

} // namespace
