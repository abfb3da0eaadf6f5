// The packet list `Files` as the merge driver sees it.
#pragma once

#include <string>

namespace pakmeld::ops {

class PacketList {
public:
    virtual ~PacketList() = default;
    virtual int count() const = 0;
    virtual std::string name(int index) const = 0;
    virtual bool selected(int index) const = 0;
    virtual void setSelected(int index, bool selected) = 0;
    virtual int currentIndex() const = 0;  // -1 when the list has no current entry
    virtual void reread() = 0;             // re-read from the disk, same filter
};

}  // namespace pakmeld::ops
