/*
 * Builds a packet's tooltip text afresh on each call, from live file data and a remembered glance
 * at the index.
 */
#include "app/packet_tooltips.h"

#include <QFileInfo>
#include <QLocale>

#include "app/captions.h"

namespace pakmeld::app {

QString PacketToolTips::toolTip(const QString& path, bool italian) {
    const QFileInfo info(path);
    if (!info.isFile()) {
        // A path that comes back is read anew, even with its old size and time.
        cache_.remove(path);
        return {};
    }
    const qint64 size = info.size();
    const QDateTime changed = info.lastModified();
    auto it = cache_.find(path);
    // Language is not compared, since the entry holds no picked text.
    if (it == cache_.end() || it->size != size || it->changed != changed) {
        // Replaces any older entry; an empty glance is kept too, so a file without one is not
        // reread until it changes.
        it = cache_.insert(path, Entry{size, changed, ops::glancePacket(path.toStdString())});
    }
    const auto pick = [italian](const ops::Text& text) { return QString::fromStdString(text.pick(italian)); };
    const QString date = changed.toString("yyyy-MM-dd HH:mm");
    // Units step by 1024: 1536 bytes give 1.5 kB, with a point in both languages.
    const QString bytes = QLocale::c().formattedDataSize(size, 1, QLocale::DataSizeTraditionalFormat);
    QStringList lines{pick(packetDateSize(date.toStdString(), bytes.toStdString()))};
    if (it->glance) {
        lines << pick(packetBbs(it->glance->systemName));
        lines << pick(packetMessages(it->glance->messages, it->glance->areas));
    } else {
        lines << pick(kNoPacketIndex);
    }
    return lines.join('\n');
}

}  // namespace pakmeld::app
