#pragma once

// Where a phase that works on many nodes stands, as the facade tells its observer and the front ends
// show it: "deployed 37/256, 2 failed".

#include <cstddef>
#include <string>

struct NodeProgressCount {
    std::string phase;       // "deploy", "start", "nfs", "containers", "models"
    std::string item;        // the image or model a distribution phase is about; empty for deploy and start
    std::size_t done = 0;    // nodes that succeeded so far
    std::size_t total = 0;   // nodes the phase works on
    std::size_t failed = 0;  // nodes that did not
};

// "deployed 37/256, 2 failed", "loaded zarvo/ostrane:nvidia 3/4, 0 failed".
inline std::string describeProgress(const NodeProgressCount& count) {
    std::string verb = count.phase;
    if (count.phase == "deploy") verb = "deployed";
    if (count.phase == "start") verb = "started";
    if (count.phase == "nfs") verb = "mounted";
    if (count.phase == "containers") verb = "loaded";
    if (count.phase == "models") verb = "transferred";
    if (!count.item.empty()) verb += " " + count.item;
    return verb + " " + std::to_string(count.done) + "/" + std::to_string(count.total) + ", " +
           std::to_string(count.failed) + " failed";
}
