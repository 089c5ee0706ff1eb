// The guard of devices that are made one on top of another.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "block_temp/dm.h"
#include "block_temp/loop.h"

namespace velmora {

class BlockTempStack {
public:
    BlockTempStack() = default;
    BlockTempStack(BlockTempStack&& other) noexcept = default;
    BlockTempStack& operator=(BlockTempStack&&) = delete;
    /// Releases the devices that are not kept newest first, so that none is still in use by the
    /// one above it when it goes.
    ~BlockTempStack() {
        while (!devices_.empty()) devices_.pop_back();
    }

    /// On top of those held.
    void push(BlockTempLoopDev device) { devices_.emplace_back(std::move(device)); }
    void push(BlockTempDm device) { devices_.emplace_back(std::move(device)); }
    void push(BlockTempStack above) {
        for (auto& device : above.devices_) devices_.push_back(std::move(device));
        above.devices_.clear();
    }

    void keep() {
        for (auto& device : devices_) std::visit([](auto& guard) { guard.keep(); }, device);
        devices_.clear();
    }

private:
    std::vector<std::variant<BlockTempLoopDev, BlockTempDm>> devices_;
};

}  // namespace velmora
