/*
 * Requests to open a file are only recorded. The two calls fill separate lists, each in call
 * order, so the order between an openFile and an openFileAt can't be read back.
 */
#pragma once

#include "platform/desktop/Workspace.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

class RecordingWorkspace : public Workspace {
public:
    void openFile(const QString &path, const std::optional<QString> &application) override
    {
        opened.append({path, application});
    }
    void openFileAt(const QString &path, const std::optional<SourcePosition> &position,
                    const std::optional<QString> &application) override
    {
        openedAt.append({path, position, application});
    }

    struct OpenedAt {
        QString path;
        /* Empty when the caller passed no position. */
        std::optional<SourcePosition> position;
        std::optional<QString> application;
    };
    QList<std::pair<QString, std::optional<QString>>> opened;
    QList<OpenedAt> openedAt;
};
