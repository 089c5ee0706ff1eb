// Read-only device-mapper devices, and the guard that removes one again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/path.h"

namespace velmora {

/// A table of one target that starts at sector 0.
struct DmTable {
    static constexpr std::uint64_t sector_size = 512;

    std::uint64_t sectors;
    std::string_view target_type;
    /// May hold a key, so no message ever shows it.
    std::string parameters;
};

class BlockTempDm {
public:
    /// Creates a device, loads its table and makes it live. A name that is taken is an error, and
    /// the device that has it is not touched.
    static Result<BlockTempDm> activate(const std::string& name, const DmTable& table);

    BlockTempDm(BlockTempDm&& other) noexcept : name_(std::exchange(other.name_, {})) {}
    BlockTempDm& operator=(BlockTempDm&&) = delete;
    /// Removes the device and says so on standard error, unless it is kept.
    ~BlockTempDm();

    void keep() { name_.clear(); }

private:
    explicit BlockTempDm(std::string name) : name_(std::move(name)) {}

    std::string name_;
};

namespace block_temp {

/// "/dev/dm-" and the minor number: the node that the kernel makes itself, with or without udev.
Result<Path> dm_device_node(const std::string& name);

}  // namespace block_temp
}  // namespace velmora
