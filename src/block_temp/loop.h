// Loop devices, and the guard that detaches one again.
#pragma once

#include <cstdint>

#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace velmora {

/// The part of a file that a loop device shows.
struct LoopExtent {
    std::uint64_t offset = 0;
    /// Zero means up to the end of the file.
    std::uint64_t size_limit = 0;
};

class LoopDevice {
public:
    LoopDevice(File node, Path path) : node_(std::move(node)), path_(std::move(path)) {}

    [[nodiscard]] const Path& path() const { return path_; }

    /// Read-only. A block device below is read directly wherever `reads_directly` allows. A
    /// failure leaves the device unbound.
    Result<> attach(const Path& backing_file, LoopExtent extent);
    Result<> detach();

    /// Whether a loop device over the block device `device` from `offset` on passes the read
    /// errors of that device on. Only then does it read the device directly, past the page cache,
    /// whose reads that come back short the kernel's loop driver fills up with zeros.
    static Result<bool> reads_directly(File& device, std::uint64_t offset);

private:
    Result<> configure(File& backing, LoopExtent extent);

    File node_;
    Path path_;
};

class LoopControl {
public:
    static Result<LoopControl> open();

    Result<LoopDevice> next_free();

private:
    explicit LoopControl(File control) : control_(std::move(control)) {}

    File control_;
};

class BlockTempLoopDev {
public:
    /// Puts a regular file, or a block device, on a free loop device, read-only.
    static Result<BlockTempLoopDev> attach(const Path& file, LoopExtent extent = {});

    BlockTempLoopDev(BlockTempLoopDev&& other) noexcept
        : device_(std::move(other.device_)), keep_(std::exchange(other.keep_, true)) {}
    BlockTempLoopDev& operator=(BlockTempLoopDev&&) = delete;
    /// Detaches the device and says so on standard error, unless it is kept.
    ~BlockTempLoopDev();

    [[nodiscard]] const Path& path() const { return device_.path(); }

    void keep() { keep_ = true; }

private:
    explicit BlockTempLoopDev(LoopDevice device) : device_(std::move(device)) {}

    LoopDevice device_;
    bool keep_ = false;
};

}  // namespace velmora
