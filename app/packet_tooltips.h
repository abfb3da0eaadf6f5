// The tooltips of the packets in the window's list: date, size, BBS and message
// count, the index read once per file as it is (path, size, time of change).
#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

#include "ops/packet_glance.h"

namespace pakmeld::app {

class PacketToolTips {
public:
    // Empty for a file that is no longer there.
    QString toolTip(const QString& path, bool italian);

private:
    struct Entry {
        qint64 size = 0;
        QDateTime changed;
        std::optional<ops::PacketGlance> glance;
    };
    QHash<QString, Entry> cache_;
};

}  // namespace pakmeld::app
