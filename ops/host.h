// What an operation asks of the user who runs it: the window, the command-line
// tool and the tests' scripted fake each implement Host. What the window must
// show again once a destination or the packet list changed is a second, smaller
// interface (WindowRefresh) that only a host with a window offers.
#pragma once

#include <optional>
#include <string>

#include "base/worker_threads.h"
#include "ops/question.h"
#include "ops/text.h"

namespace pakmeld::ops {

// The window's lists and labels that an operation's outcome changes.
class WindowRefresh {
public:
    virtual ~WindowRefresh() = default;

    virtual void showDestination(const std::string& destName) = 0;  // the destination's name
    virtual void refreshPacketList() = 0;     // the packet list filtered by DestName, re-read
    virtual void updateSelectionCount() = 0;  // the count of selected packets
};

class Host {
public:
    virtual ~Host() = default;

    virtual void inform(const Text& message) = 0;  // a message box with OK
    // Which rule refused a packet and where, just before the message that says
    // so: the command-line tool prints it, the window shows only the message.
    virtual void explain(const std::string& /*detail*/) {}
    // What the rule book warned of in a packet it took, on its own: the
    // command-line tool prints it at once, the window shows nothing.
    virtual void warn(const std::string& /*detail*/) {}
    // A question with Yes and No; true is Yes. `kind` says which question it is,
    // for a host that answers by a policy instead of asking; `question` is shown.
    virtual bool confirm(Question kind, const Text& question) = 0;
    // An input box with a default text; nullopt is Cancel.
    virtual std::optional<std::string> askText(const Text& prompt, const std::string& defaultText) = 0;

    virtual void setStatus(const Text& text) = 0;       // the first status line
    virtual void setStatus2(const Text& text) = 0;      // the second status line
    virtual void setGauge(int value, int maximum) = 0;  // the progress gauge, repainted
    // The gauge at the start of a run of work: empty, whatever the maximum. Only the
    // reports of setGauge that follow fill it, up to value == maximum when done.
    virtual void startGauge(int maximum) { setGauge(0, maximum); }
    virtual void yield() = 0;  // let pending window events run once
    // True once the user asked to stop the running merge or purge (the window's
    // Cancel, Escape, a signal to the command line); ops/cancellation.h says what
    // an operation does about it.
    virtual bool cancelRequested() { return false; }

    // While an operation runs, nothing may start another (busy mode), and the
    // pointer says when the user has to wait. A host without a window has neither.
    virtual void enterBusyMode() {}
    virtual void leaveBusyMode() {}
    virtual void setBusyPointer(bool /*busy*/) {}

    // The window to refresh after a change; none for a host without one.
    virtual WindowRefresh* window() { return nullptr; }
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
