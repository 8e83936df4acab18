#pragma once
// The clock of the daily user sync. Each tick looks at every wall-clock second since the
// previous one, so seconds that pass during a long run are still looked at, and a time
// starts one run on each day.
#include <chrono>
#include <functional>
#include <string>

namespace nv::system::user {

class syncClock {
public:
    using WallTime = std::chrono::system_clock::time_point;

    // Looks at the seconds from `prev` to `prev` plus the whole seconds of `elapsed`
    // (measured on a steady clock); `run` is called once for each that `isSyncTime`
    // names, unless that second's "weekday#HH:MM:SS" is the key looked at last.
    void tick(WallTime prev, std::chrono::duration<double> elapsed,
              const std::function<bool(const std::string&)>& isSyncTime, const std::function<void()>& run);

private:
    std::string lastKey_;
};

}  // namespace nv::system::user
