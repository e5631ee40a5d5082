#pragma once

#include "compile/Watcher.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <memory>

// A record's compiles run from the event loop; these serve it until the
// record has no scan running or due, for tests that look at what a scan did.
inline bool settle(const Watcher &watcher, int timeoutMs = 120000)
{
    return waitFor([&] { return !watcher.isCompiling(); }, timeoutMs);
}

// The record once its first scan has reported every source.
inline std::unique_ptr<Watcher> compiledRecord(const QUrl &url, const Services &services)
{
    std::unique_ptr<Watcher> watcher = Watcher::initWithURL(url, services);
    EXPECT_TRUE(settle(*watcher)) << "the first scan did not end";
    return watcher;
}

inline void scanAndSettle(Watcher &watcher)
{
    watcher.compileModifiedFiles();
    EXPECT_TRUE(settle(watcher)) << "the scan did not end";
}

inline void compileAllAndSettle(Watcher &watcher)
{
    watcher.compileAll();
    EXPECT_TRUE(settle(watcher)) << "the scan did not end";
}
