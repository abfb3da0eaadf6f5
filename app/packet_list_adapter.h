// The packet list `Files` as the merge sees it: entries, their selection and
// the current entry of the window's list.
#pragma once

#include "app/file_list_box.h"
#include "ops/packet_list.h"

namespace pakmeld::app {

class PacketListAdapter final : public ops::PacketList {
public:
    explicit PacketListAdapter(FileListBox& list) : list_(list) {}

    int count() const override { return list_.count(); }
    std::string name(int index) const override;
    bool selected(int index) const override;
    void setSelected(int index, bool selected) override;
    int currentIndex() const override { return list_.currentRow(); }
    void reread() override { list_.reread(); }

private:
    FileListBox& list_;
};

}  // namespace pakmeld::app
