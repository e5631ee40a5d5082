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
    QList<std::pair<QString, std::optional<QString>>> opened;
};
