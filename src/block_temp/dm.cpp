/*
 * Sets up a read-only device-mapper device with a single target, removes it when the owning object
 * is destroyed, and finds its node under /dev. Every step is one ioctl on the control device, sent
 * by DmControl as a header with an optional target behind it. Activation must create, load and
 * resume in that order, and the device is known by its name throughout.
 */
#include "block_temp/dm.h"

#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "block_temp/retry.h"
#include "util/console.h"
#include "util/file.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The limit counts the closing NUL. A request would cut a longer name short without an error, and
// a NUL inside would end it early, so either could address another device.
Result<> check_name(std::string_view name) {
    const auto is_ascii = [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; };
    if (!name.empty() && name.size() < DM_NAME_LEN && std::ranges::all_of(name, is_ascii)) {
        return {};
    }
    return fail("A device-mapper name has 1 to {} ASCII characters", DM_NAME_LEN - 1);
}

class DmControl {
public:
    static Result<DmControl> open() { return DmControl(TRY(File::open("/dev/mapper/control"))); }

    /// Sends the header, followed by the table if there is one. Gives the header of the answer.
    Result<dm_ioctl> request(unsigned long command, std::string_view name, std::uint32_t flags = 0,
                             const DmTable* table = nullptr) {
        Bytes message(sizeof(dm_ioctl));
        if (table != nullptr) append_target(message, *table);

        dm_ioctl header{};
        // The minor and patch numbers stay 0, because the kernel refuses a caller whose minor
        // version is newer than its own.
        header.version[0] = DM_VERSION_MAJOR;
        // The size covers the whole buffer, which is why the target is appended first. The kernel
        // writes its answer into the same buffer.
        header.data_size = static_cast<std::uint32_t>(message.size());
        header.data_start = sizeof header;
        header.target_count = table != nullptr ? 1 : 0;
        header.flags = flags;
        name.copy(header.name, sizeof header.name - 1);

        std::memcpy(message.data(), &header, sizeof header);
        TRY(control_.ioctl(command, message.data()));
        std::memcpy(&header, message.data(), sizeof header);
        return header;
    }

private:
    explicit DmControl(File control) : control_(std::move(control)) {}

    static void append_target(Bytes& message, const DmTable& table) {
        dm_target_spec target{};
        // The start sector stays 0, so the one target covers the device from its beginning.
        target.length = table.sectors;
        table.target_type.copy(target.target_type, sizeof target.target_type - 1);

        // The parameters follow the target and end with the NUL that `resize` leaves.
        const std::size_t start = message.size();
        // Ten bytes of parameters add the target, those ten and one for the NUL. Resizing may move
        // the buffer, so pointers into it are taken only afterwards.
        message.resize(start + sizeof target + table.parameters.size() + 1);
        std::memcpy(&message[start], &target, sizeof target);
        std::ranges::copy(bytes_of(table.parameters), &message[start + sizeof target]);
    }

    File control_;
};

}  // namespace

Result<BlockTempDm> BlockTempDm::activate(const std::string& name, const DmTable& table) {
    auto control = TRY(DmControl::open(), "Failed to open DM context");
    TRY(check_name(name), "Failed to create DM name");
    TRY(control.request(DM_DEV_CREATE, name, DM_READONLY_FLAG), "Failed to create DM device");
    // From here on a failure destroys this object and so removes the device. Made before the
    // create request succeeded, it would remove a device of that name that already existed.
    BlockTempDm device(name);
    // The table stays inactive until the resume below. The secure flag has the kernel wipe its own
    // buffers, as parameters can hold a key.
    TRY(control.request(DM_TABLE_LOAD, name, DM_READONLY_FLAG | DM_SECURE_DATA_FLAG, &table),
        "Failed to setup DM table");
    // Without the suspend flag, this request resumes.
    TRY(control.request(DM_DEV_SUSPEND, name), "Failed to activate DM device");
    return device;
}

BlockTempDm::~BlockTempDm() {
    if (name_.empty()) return;
    console::err("Dropping DM: {}", name_);
    auto control = DmControl::open();
    if (!control) {
        console::err("Failed to open DM context: {}", control.error().message());
        return;
    }
    // udev opens every new device for a moment to see what is on it.
    const auto removed = block_temp::retry_while(std::errc::device_or_resource_busy, 5, 200ms, [&] {
        return control->request(DM_DEV_REMOVE, name_);
    });
    // A destructor has no way to return the error, so it is only printed, and the device stays.
    if (!removed) console::err("Failed to remove DM device: {}", removed.error().message());
}

Result<Path> block_temp::dm_device_node(const std::string& name) {
    auto control = TRY(DmControl::open(), "Failed to open DM context");
    const auto status = TRY(control.request(DM_DEV_STATUS, name), "Failed to fetch DM device info");
    // The kernel numbers these nodes by minor, so a device 253:3 is /dev/dm-3.
    return Path(fmt::format("/dev/dm-{}", minor(status.dev)));
}

}  // namespace velmora
