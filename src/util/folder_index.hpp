#pragma once
// An index of a folder tree that is brought up to date by looking at what
// changed instead of walking the whole tree again: a step then costs what it
// touches, not what the workspace holds.
//
// Each indexed folder keeps the caller's data for it (what a listing of the
// folder found) and its stamp: the folder's identity and change time. Adding,
// removing or renaming an entry moves a folder's change time, which no
// program can set back (unlike the modification time), and a folder put in
// another's place has another identity. So a refresh stats every indexed
// folder, lists again only those whose stamp moved, drops the subtrees that
// vanished and walks the subfolders that appeared.
//
// What a stamp cannot show is listed every time: a folder listed within
// kRacyWindowNs of its last change (a change in the same clock tick as the
// listing leaves the stamp as it was; some file systems keep time in whole
// seconds), a folder whose listing says it depends on more than its
// entries' names (`relist_always`: links), and one whose data the caller's
// `still_current` no longer accepts (a file's size).
//
// Order: a fresh build walks depth first (a stack, children pushed in listing
// order) or breadth first (a queue). A walk that was stopped leaves the
// index partial; it stands while every folder it listed lists the same, and
// is built afresh in the same order once one lists otherwise, so a bounded
// walk answers as it always did (unless the caller asks for a partial index
// to be updated in place as well). A complete index is updated in place.
// `for_each` visits folders in path order.
//
// Ownership and threads: a value type with no lock; callers that share one
// keep it behind their own. Blocking: stats and lists folders.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/file_lock.hpp"

namespace brenwick::fs {

// Two seconds: the coarsest time stamps of the file systems a workspace
// lives on, with room for a clock tick.
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t change_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

inline std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder) {
    auto id = file_identity(folder);
    if (!id) return std::nullopt;
    return FolderStamp{id->device, id->inode, id->ctime_ns};
}

template <class Data>
class FolderIndex {
public:
    struct Listing {
        Data data{};
        std::vector<std::string> subfolders;  // entry names to index below this folder, in listing order
        bool relist_always = false;
        bool last = false;       // the walk ends after this folder: a limit the listings decide was reached
        bool abandoned = false;  // the walk was cut short otherwise (a stop asked for): nothing of it is kept
    };
    // Lists one folder: its path (the root joined with `relative`) and its
    // "/"-separated path below the root ("" for the root itself).
    using Lister = std::function<Listing(const std::filesystem::path& folder, const std::string& relative)>;
    enum class Order { DepthFirst, BreadthFirst };
    struct Options {
        Order order = Order::DepthFirst;
        std::size_t max_folders = SIZE_MAX;  // more makes the index partial
        std::int64_t racy_window_ns = kRacyWindowNs;
        // Whether a partial index is updated in place too (the folders it
        // holds kept current, none added past the limit) instead of built
        // afresh: for callers to whom any bounded set of folders serves.
        bool update_partial = false;
        // Called as a fresh walk starts (a caller counting what its walk
        // takes starts again from nothing).
        std::function<void()> on_build;
        // Asked for a folder whose stamp has not moved: whether its data
        // still holds (what the names alone do not show, such as sizes).
        std::function<bool(const std::filesystem::path& folder, const Data& data)> still_current;
    };

    // Brings the index of `root` up to date; true when it is complete.
    bool refresh(const std::filesystem::path& root, const Lister& list, const Options& options) {
        if (root.native() != root_ || nodes_.empty() || abandoned_) {
            build(root, list, options);
            return complete_;
        }
        // A stopped walk, for a caller who needs what a fresh walk would
        // find, stands while every folder it listed lists the same: where a
        // walk goes and where it stops follow from those listings alone.
        const bool exact_partial = !complete_ && !options.update_partial;
        // A walk past the limit while updating leaves the index partial;
        // only a caller who needs the fresh walk's choice of folders rebuilds.
        auto stopped = [&] {
            if (options.update_partial) {
                complete_ = false;
                return false;
            }
            build(root, list, options);
            return true;
        };
        std::vector<std::pair<std::string, FolderStamp>> stale;
        std::vector<std::string> gone;
        for (const auto& [rel, node] : nodes_) {
            auto stamp = folder_stamp(node.path);
            if (!stamp) {
                gone.push_back(rel);
            } else if (*stamp != node.stamp || node.always ||
                       node.listed_ns - node.stamp.change_ns < options.racy_window_ns ||
                       (options.still_current && !options.still_current(node.path, node.data))) {
                stale.emplace_back(rel, *stamp);
            }
        }
        if (exact_partial && !gone.empty()) {
            build(root, list, options);
            return complete_;
        }
        for (const auto& rel : gone) erase_subtree(rel);
        if (!nodes_.contains("")) {
            build(root, list, options);
            return complete_;
        }
        for (auto& [rel, stamp] : stale) {
            auto it = nodes_.find(rel);
            if (it == nodes_.end()) continue;  // went with a vanished parent
            const std::vector<std::string> before = it->second.subs;
            Listing listing = list(it->second.path, rel);
            if (listing.abandoned) {
                build(root, list, options);
                return complete_;
            }
            if (exact_partial) {
                if (listing.last || listing.subfolders != before || !(listing.data == it->second.data)) {
                    build(root, list, options);
                    return complete_;
                }
                store(rel, std::move(listing), stamp);
                continue;
            }
            if (listing.last && stopped()) return complete_;
            std::vector<std::string> added;
            for (const auto& name : listing.subfolders)
                if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(child(rel, name));
            for (const auto& name : before)
                if (std::find(listing.subfolders.begin(), listing.subfolders.end(), name) == listing.subfolders.end())
                    erase_subtree(child(rel, name));
            store(rel, std::move(listing), stamp);
            for (auto& start : added) {
                if (!walk({std::move(start)}, list, options) && stopped()) return complete_;
            }
        }
        return complete_;
    }

    // (relative path, data) of every indexed folder, in path order.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [rel, node] : nodes_) f(rel, node.data);
    }

    bool complete() const { return complete_; }
    std::size_t folders() const { return nodes_.size(); }
    // Moves whenever a folder's data or subfolders changed, was added or went.
    std::uint64_t generation() const { return generation_; }
    const std::string& root() const { return root_; }
    void clear() {
        nodes_.clear();
        root_.clear();
        complete_ = false;
        abandoned_ = false;
        ++generation_;
    }

private:
    struct Node {
        std::filesystem::path path;  // made once: a refresh stats every folder
        FolderStamp stamp;
        std::int64_t listed_ns = 0;
        bool always = false;
        Data data{};
        std::vector<std::string> subs;
    };

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::string child(const std::string& rel, const std::string& name) {
        return rel.empty() ? name : rel + "/" + name;
    }
    std::filesystem::path path_of(const std::string& rel) const {
        return rel.empty() ? std::filesystem::path(root_) : std::filesystem::path(root_) / rel;
    }

    void erase_subtree(const std::string& rel) {
        auto it = nodes_.find(rel);
        if (it == nodes_.end()) return;
        it = nodes_.erase(it);
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        while (it != nodes_.end() && it->first.starts_with(prefix)) it = nodes_.erase(it);
        ++generation_;
    }

    // Keeps a listing; the stamp is taken before the listing, so a change
    // during it moves the stamp past the one kept.
    void store(const std::string& rel, Listing&& listing, std::optional<FolderStamp> stamp = std::nullopt) {
        Node& node = nodes_[rel];
        if (node.path.empty()) node.path = path_of(rel);
        if (stamp) node.stamp = *stamp;
        const bool same = node.data == listing.data && node.subs == listing.subfolders;
        node.listed_ns = now_ns();
        node.always = listing.relist_always;
        node.data = std::move(listing.data);
        node.subs = std::move(listing.subfolders);
        if (!same) ++generation_;
    }

    // Walks from `starts`; false when the walk stopped before the end.
    bool walk(std::deque<std::string> pending, const Lister& list, const Options& options) {
        while (!pending.empty()) {
            if (nodes_.size() >= options.max_folders) return false;
            std::string rel;
            if (options.order == Order::DepthFirst) {
                rel = std::move(pending.back());
                pending.pop_back();
            } else {
                rel = std::move(pending.front());
                pending.pop_front();
            }
            const std::filesystem::path folder = path_of(rel);
            const auto stamp = folder_stamp(folder);
            Listing listing = list(folder, rel);
            const bool last = listing.last || listing.abandoned;
            abandoned_ = abandoned_ || listing.abandoned;
            for (const auto& name : listing.subfolders) pending.push_back(child(rel, name));
            store(rel, std::move(listing), stamp.value_or(FolderStamp{}));
            if (!stamp) nodes_[rel].always = true;  // nothing to compare with next time
            if (last) return false;
        }
        return true;
    }

    void build(const std::filesystem::path& root, const Lister& list, const Options& options) {
        clear();
        root_ = root.native();
        if (options.on_build) options.on_build();
        complete_ = walk({std::string()}, list, options);
    }

    std::string root_;
    std::map<std::string, Node> nodes_;
    bool complete_ = false;
    bool abandoned_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace brenwick::fs
