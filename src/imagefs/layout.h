// The names of a store's areas, relative to its root.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::layout {

constexpr std::string_view default_root = "/mnt/imagefs";

constexpr std::string_view version = "version";
/// Everything that enters the store is made here and renamed into place.
constexpr std::string_view tmp = "tmp";
constexpr std::string_view manifests = "manifests";
constexpr std::string_view blobs = "blobs";
constexpr std::string_view meta_objects = "meta/objects";
constexpr std::string_view meta_images = "meta/images";
/// A directory of ranked links, or a link to the queue that serves as one.
constexpr std::string_view active = "active";
/// The old directory of links, while a conversion that cannot swap it out in one step replaces it.
constexpr std::string_view retired_active = "active.old";
/// An empty directory in the old one, made once it holds all of the links and before the first of
/// them leaves `active/`. While it is there, and `active` is a directory, the old one is the boot
/// order in force; nothing else makes it, and nothing changes the boot order while it is there.
constexpr std::string_view set_aside_mark = "active.old/.in-force";
constexpr std::string_view queues = "queues";
/// Component files under their own names. We only ever read it.
constexpr std::string_view images = "images";

// Each of these stands inside the directory whose entries it marks.
constexpr std::string_view pin = "pin";
constexpr std::string_view mask = "mask";

/// How many directory levels shard an area.
constexpr std::size_t blob_fanout = 0;
constexpr std::size_t object_fanout = 1;

}  // namespace velmora::layout
