// The boot order: one directory of ranked links, be it active/ or a named queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagefs/active_link.h"
#include "imagefs/link_index.h"
#include "util/durable.h"
#include "util/error.h"

namespace velmora {

class ImageFs;

/// A new link made ahead of its activation, beside the links that it joins, under a name that no
/// rank has.
struct StagedLink {
    ActiveLink link;
    TempPath path;
};

/// A pinned link is never moved or removed. Every change is checked in full before its first step,
/// and the steps are ordered so that no manifest is without a link at any moment.
class Actives {
public:
    /// `dir` is relative to the store's root, and need not exist yet.
    Actives(ImageFs& store, Path dir) : store_(&store), dir_(std::move(dir)) {}

    /// In boot order.
    Result<std::vector<ActiveLink>> active_links() const;
    Result<std::optional<ActiveLink>> find_active_for_manifest(const std::string& manifest) const;
    Result<bool> is_active_pinned(const ActiveLink& link) const;

    /// Makes room by moving the unbroken run of links that starts at `rank` up by one. The manifest
    /// loses its links at other ranks. A link that `prepare_activation` made is used, if it is the
    /// one needed.
    Result<> activate_manifest(const std::string& manifest, Rank rank,
                               std::optional<StagedLink> staged = std::nullopt);
    /// Fails as `activate_manifest` would, but changes nothing. The manifest need not be in the
    /// store yet; one that has no name yet may be given as the empty name.
    Result<> check_activation(const std::string& manifest, Rank rank) const;
    /// The same, and makes the new link already, so that a disk without room for it refuses the
    /// activation before the manifest takes the room. Nothing where no link is made, or where the
    /// directory would not let it be renamed.
    Result<std::optional<StagedLink>> prepare_activation(const std::string& manifest, Rank rank);
    /// Removes the manifest's link and closes the gaps.
    Result<> deactivate_manifest(const std::string& manifest);
    Result<> compact_actives();
    /// Removes all links but the first `keep`, the pinned ones and the live manifest's.
    Result<> prune_actives(std::size_t keep);

    Result<> pin_active(const ActiveLink& link);
    Result<> unpin_active(const ActiveLink& link);

    /// Gives this directory, which must exist, a copy of each link and pin of `other` that it
    /// lacks. A name that it holds already stays as it is, and so does a link's pin, unless the
    /// link there is the same. Makes the store writable only if there is something to copy.
    Result<> copy_links_of(const Actives& other);
    /// Fails, naming the entry, if the directory holds anything but links and pins, or a pin that
    /// cannot be examined: what a copy would leave behind.
    Result<> check_holds_only_links() const;
    /// Fails as taking the directory apart, and putting a link in its place, would, but before
    /// either begins.
    Result<> check_can_be_replaced() const;

private:
    class Plan;

    [[nodiscard]] Path path() const;
    [[nodiscard]] Path pin_dir() const;
    [[nodiscard]] Path path_of(const ActiveLink& link) const;
    Result<LinkIndex> read_pins() const;

    Result<Plan> start_plan() const;
    Result<Plan> plan_activation(const std::string& manifest, Rank rank) const;
    Result<> plan_new_link(Plan& plan, const std::string& manifest, Rank rank) const;
    Result<StagedLink> stage_link(const ActiveLink& link);
    Result<> carry_out(const Plan& plan, std::optional<StagedLink> staged = std::nullopt);

    ImageFs* store_;
    Path dir_;
};

}  // namespace velmora
