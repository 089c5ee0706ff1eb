#include "block_temp/loop.h"

#include <linux/loop.h>

#include <tuple>

#include "block_temp/retry.h"
#include "util/console.h"

namespace velmora {

using namespace std::chrono_literals;

Result<> LoopDevice::attach(const Path& backing_file, LoopExtent extent) {
    const auto backing = TRY(File::open(backing_file));
    TRY(node_.ioctl(LOOP_SET_FD, backing));

    loop_info64 status{};
    status.lo_offset = extent.offset;
    status.lo_sizelimit = extent.size_limit;
    status.lo_flags = LO_FLAGS_READ_ONLY;
    // The kernel declines to move the offset while it still has pages of the device cached.
    const auto set =
        block_temp::retry_while(std::errc::resource_unavailable_try_again, 11, 25ms,
                                [&] { return node_.ioctl(LOOP_SET_STATUS64, &status); });
    if (set) return {};
    std::ignore = detach();
    return fail(set.error());
}

Result<> LoopDevice::detach() {
    TRY(node_.ioctl(LOOP_CLR_FD));
    return {};
}

Result<LoopControl> LoopControl::open() {
    return LoopControl(TRY(File::open_read_write("/dev/loop-control")));
}

Result<LoopDevice> LoopControl::next_free() {
    const Path path = fmt::format("/dev/loop{}", TRY(control_.ioctl(LOOP_CTL_GET_FREE)));
    return LoopDevice(TRY(File::open_read_write(path)), path);
}

Result<BlockTempLoopDev> BlockTempLoopDev::attach(const Path& file, LoopExtent extent) {
    auto control = TRY(LoopControl::open(), "Could not open loop-control");
    auto device = TRY(control.next_free(), "Could not get free loopdev");
    TRY(device.attach(file, extent), "Could not attach loopdev");
    return BlockTempLoopDev(std::move(device));
}

BlockTempLoopDev::~BlockTempLoopDev() {
    if (keep_) return;
    console::err("Dropping LoopDev: {}", path());
    if (const auto detached = device_.detach(); !detached) {
        console::err("Failed to remove LoopDev: {}", detached.error().message());
    }
}

}  // namespace velmora
