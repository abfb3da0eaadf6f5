#include "app/destination_summary.h"

#include "app/captions.h"
#include "ops/work_copy.h"

namespace pakmeld::app {
namespace {

// Packet text fields are bytes of a DOS code page; their ASCII part reads the same.
QString fieldText(const std::string& bytes) { return QString::fromLatin1(bytes).toHtmlEscaped(); }

QString areaName(const ops::AreaSummary& area) {
    if (!area.title.empty()) return fieldText(area.title);
    if (!area.echotag.empty()) return fieldText(area.echotag);
    return fieldText(area.number);
}

}  // namespace

QString destinationTooltip(const ops::PacketSummary& summary, bool italian) {
    const std::string& bbs = summary.systemName.empty() ? summary.bbs : summary.systemName;
    QString html = "<b>" + fieldText(bbs) + "</b><br>" +
                   QString::fromStdString(summaryTotal(summary.total).pick(italian)).toHtmlEscaped() +
                   "<table cellspacing=\"0\" cellpadding=\"1\">";
    for (const ops::AreaSummary& area : summary.areas) {
        html += "<tr><td>" + areaName(area) + "</td><td align=\"right\">&nbsp;&nbsp;" +
                QString::number(area.messages) + "</td></tr>";
    }
    return html + "</table>";
}

std::optional<ops::PacketSummary> summarizeDestination(const ops::Session& session) {
    // The work copy as merge and purge trust it: whole, and still of the destination archive.
    if (session.destName.value == "*" || !ops::readWorkCopy(session.work2()).trustedFor(session.destArchive())) {
        return std::nullopt;
    }
    return ops::summarizePacket(session.work2(), session.baseName());
}

}  // namespace pakmeld::app
