/*
 * Reads small TOML texts with Config::from_text and compares either the whole resulting record or
 * the message of the failure. The first test feeds one text that mixes tables, positional arrays
 * and dotted keys, and so fixes the defaults too. The second pairs faulty texts with the message
 * that each gives. No state is shared between the tests.
 */
#include "config/config.h"

#include "support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FieldsAre;
using testing::Optional;

TEST(Config, EveryRecordIsReadInEitherForm) {
    // The keys "unknown" and "Dev" and the sixth element of rootfs have no place in the records
    // and are passed over without an error.
    const auto config = must(Config::from_text(R"(
        keys = " k "
        udev_disks = false
        skip_vif_hash = true
        solution_hash_failure = "delete"
        boot_failure = { deactivate = {} }
        unknown = [1]
        imagefs = ["/dev/a"]
        rootfs = ["dev", "size", "keeplist", "seed", "keep", "surplus"]
        datafs = { dev = "/dev/b", timeout = "NONE", fsck = true, create = false, Dev = 1 }
        kernel.cmdline_allow = "x"
        [run]
        boot_failure = "any text"
    )"));
    const auto none = std::nullopt;
    // FieldsAre matches by position, so the order here must follow the order in which Config
    // declares its members. A timeout left out gives 0s, while "NONE" gives no timeout at all.
    EXPECT_THAT(config,
                FieldsAre(Optional(FieldsAre("/dev/a", FieldsAre(0s))),
                          Optional(FieldsAre("/dev/b", FieldsAre(none), true, false)),
                          Optional(FieldsAre("dev", "size", PersistMode::Keeplist, "seed", "keep")),
                          Optional(testing::Field(&RunConfig::boot_failure, "any text")),
                          Optional(FieldsAre(none, none, "x", none, none)), false, " k ", true,
                          none, none, none, none, SolutionHashFailure::Delete,
                          BootFailure::Deactivate, VmfAuthorizationMethod::None));
}

TEST(Config, OneBadValueAnywhereFailsItAll) {
    // The length in a message is the index of the first element that is missing and has no
    // default. For datafs = ['x'], the timeout at index 1 may be left out but fsck at index 2 may
    // not, hence 2.
    const std::pair<const char*, const char*> cases[] = {
        {"[imagefs]\nDev = 'x'", "missing field `dev`"},
        {"datafs = { dev = 'x', fsck = true }", "missing field `create`"},
        {"datafs = ['x']", "invalid length 2, expected struct DataFSConfig with 4 elements"},
        {"rootfs = ['a', 'b']", "invalid length 3, expected struct RootFSConfig with 5 elements"},
        {"kernel = 'x'", R"(invalid type: string "x", expected struct KernelConfig)"},
        {"[[run]]", "invalid type: map, expected a string"},
        {"udev_disks = 1", "invalid type: integer `1`, expected a boolean"},
        {"imagefs = ['x', -2]", "out of range: -2"},
        {"imagefs = ['x', '30']", "Invalid value: 30"},
        {"imagefs = ['x', 1.5]",
         R"(invalid type: floating point `1.5`, expected an integer >= 0, or -1 or "none" for no timeout)"},
        {"boot_failure = 'Mask'",
         "unknown variant `Mask`, expected one of `none`, `mask`, `deactivate`"},
        {"vmf_authorization_method = 3", "wanted string or table"},
        {"rootfs.persist.all = 1", "expected table, found integer"},
        {"rootfs.persist.all = 1979-05-27", "expected table, found datetime"},
        {"[[rootfs.persist.all]]", "expected table, found array of tables"},
        {"rootfs.persist.all.x = 1", "expected empty table"},
    };
    for (const auto& [text, message] : cases) {
        // The newlines around the message make it match the whole last line, not just its tail.
        EXPECT_THAT(failure_of(Config::from_text(text)),
                    testing::EndsWith(fmt::format("\n{}\n", message)));
    }
    // A repeated key fails as well, but its wording is left open.
    EXPECT_FALSE(Config::from_text("keys = 'a'\nkeys = 'b'"));
}

}  // namespace
}  // namespace velmora
