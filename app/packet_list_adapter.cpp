#include "app/packet_list_adapter.h"

#include <QSignalBlocker>

namespace pakmeld::app {

std::string PacketListAdapter::name(int index) const {
    const QListWidgetItem* item = list_.item(index);
    return item ? item->text().toStdString() : std::string();
}

bool PacketListAdapter::selected(int index) const {
    const QListWidgetItem* item = list_.item(index);
    return item && item->isSelected();
}

void PacketListAdapter::setSelected(int index, bool selected) {
    // An operation's change is not the user's: the count label waits for its recount.
    const QSignalBlocker quiet(&list_);
    if (QListWidgetItem* item = list_.item(index)) item->setSelected(selected);
}

}  // namespace pakmeld::app
