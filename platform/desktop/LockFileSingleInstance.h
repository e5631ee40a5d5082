#pragma once

#include "platform/desktop/SingleInstance.h"

#include <QLockFile>

#include <memory>

// One instance kept by a lock file, for a session without a bus: a second
// launch learns that one runs, but cannot reach it, so it can neither bring
// its window back nor hand it folders.
class LockFileSingleInstance : public SingleInstance {
public:
    explicit LockFileSingleInstance(const QString &lockPath);
    ~LockFileSingleInstance() override;

    Claim claim(const QStringList &folders) override;
    void setHandler(Handler handler) override { Q_UNUSED(handler); }
    QString error() const override { return error_; }

private:
    QString lockPath_;
    std::unique_ptr<QLockFile> lock_;
    QString error_;
};
