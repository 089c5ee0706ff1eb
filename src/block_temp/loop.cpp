/*
 * Binds a file to a free loop device and holds it in a guard that detaches it on destruction. The
 * order is fixed: the control node gives a free number, the device node of that number is opened,
 * the file is bound, and only then are extent, block size and direct reads configured. Errors
 * travel up to the guard's `attach`, which adds the step that failed.
 */
#include "block_temp/loop.h"

#include <linux/loop.h>

#include <tuple>

#include "block_temp/retry.h"
#include "util/console.h"

namespace velmora {

using namespace std::chrono_literals;

namespace {

/// The kernel declines to change a device while it still has pages of it cached.
template <class Request>
auto patiently(Request request) {
    // Eleven attempts have ten pauses between them, so a device that stays busy is given up after
    // about 250 ms. Any other error returns at once.
    return block_temp::retry_while(std::errc::resource_unavailable_try_again, 11, 25ms, request);
}

}  // namespace

Result<> LoopDevice::attach(const Path& backing_file, LoopExtent extent) {
    auto backing = TRY(File::open(backing_file));
    TRY(node_.ioctl(LOOP_SET_FD, backing));
    auto configured = configure(backing, extent);
    if (configured) return {};
    // The file is bound by now, so a failed configuration has to undo that. The result is dropped
    // so that the caller gets the error that came first.
    std::ignore = detach();
    return configured;
}

Result<> LoopDevice::configure(File& backing, LoopExtent extent) {
    loop_info64 status{};
    status.lo_offset = extent.offset;
    status.lo_sizelimit = extent.size_limit;
    status.lo_flags = LO_FLAGS_READ_ONLY;
    TRY(patiently([&] { return node_.ioctl(LOOP_SET_STATUS64, &status); }));

    // Over a regular file the device is ready here; block size and direct reads are set only over
    // a block device.
    if (TRY(backing.metadata()).type != FileType::BlockDevice) return {};
    if (!TRY(reads_directly(backing, extent.offset))) return {};
    // Requests in smaller pieces than the device below takes would all fail.
    const auto block = TRY(backing.logical_block_size());
    TRY(patiently([&] { return node_.ioctl_with_value(LOOP_SET_BLOCK_SIZE, block); }));
    TRY(node_.ioctl_with_value(LOOP_SET_DIRECT_IO, 1));
    return {};
}

// With blocks of 4096 bytes, an offset of 8192 leaves 0 and gives true, while 512 gives false.
Result<bool> LoopDevice::reads_directly(File& device, std::uint64_t offset) {
    // The kernel reads a device directly only in whole blocks of it.
    return offset % TRY(device.logical_block_size()) == 0;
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
    // Also set in a guard that was moved from, so only the last owner detaches.
    if (keep_) return;
    console::err("Dropping LoopDev: {}", path());
    if (const auto detached = device_.detach(); !detached) {
        console::err("Failed to remove LoopDev: {}", detached.error().message());
    }
}

}  // namespace velmora
