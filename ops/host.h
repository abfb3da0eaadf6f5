// What an operation may ask of the program that runs it: the window, the
// command-line tool and the tests' scripted fake each implement this.
#pragma once

#include <optional>
#include <string>

#include "base/worker_threads.h"
#include "ops/text.h"

namespace pakmeld::ops {

class Host {
public:
    virtual ~Host() = default;

    virtual void inform(const Text& message) = 0;          // OK box
    // Which rule refused a packet and where, just before the message that says
    // so: the command-line tool prints it, the window shows only the message.
    virtual void explain(const std::string& /*detail*/) {}
    virtual bool confirm(const Text& question) = 0;        // Yes/No box; true is Yes
    // Input box with a default text; nullopt is Cancel.
    virtual std::optional<std::string> askText(const Text& prompt, const std::string& defaultText) = 0;

    virtual void setStatus(const Text& text) = 0;          // the first status line
    virtual void setStatus2(const Text& text) = 0;         // the second status line
    virtual void setGauge(int value, int maximum) = 0;     // the progress gauge, repainted
    // The gauge at the start of a run of work: empty, whatever the maximum. Only the
    // reports of setGauge that follow fill it, up to value == maximum when done.
    virtual void startGauge(int maximum) { setGauge(0, maximum); }
    virtual void setBusyPointer(bool busy) = 0;            // the window's pointer
    virtual void enterBusyMode() = 0;
    virtual void leaveBusyMode() = 0;
    virtual void yield() = 0;                              // let pending window events run once

    // Main-window operations that the operations call.
    virtual void showDestination(const std::string& destName) = 0;  // the destination's name
    virtual void refreshPacketList() = 0;                  // filter from DestName, re-read
    virtual void updateSelectionCount() = 0;               // the count of selected packets
};

// Leaves busy mode on every path out of a scope.
class BusyMode {
public:
    explicit BusyMode(Host& host) : host_(host) { host_.enterBusyMode(); }
    ~BusyMode() { host_.leaveBusyMode(); }
    BusyMode(const BusyMode&) = delete;
    BusyMode& operator=(const BusyMode&) = delete;

private:
    Host& host_;
};

// The host's yield as a plain callback, for the work that runs below ops/ (the
// rebuild engine, worker threads); empty without a host.
inline base::Yield yieldOf(Host* host) {
    if (!host) return {};
    return [host] { host->yield(); };
}

}  // namespace pakmeld::ops
