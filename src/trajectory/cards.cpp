/*
 * Prints the two rulebook cards, one showing the stored rulebook and one reporting what a diff
 * added to it. Each route loads the rulebook afresh, so they share state only through what is
 * saved on disk. The harvest route reads the diff, learns from it and saves before it prints, so
 * an error return leaves no card behind.
 */
#include "trajectory/cards.hpp"

#include <fmt/format.h>

#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::trajectory {
namespace {

std::string label(std::string_view text) { return tui::paint(text, tui::dimmed()); }
std::string bright(std::string_view text) { return tui::paint(text, tui::fg(tui::palette::kBrightWhite)); }
std::string bold_bright(std::string_view text) { return tui::paint(text, tui::bold(tui::palette::kBrightWhite)); }

}  // namespace

// With 10 seeds this gives 32 * 10 + 32 = 352 bytes, which the statistics card shows as 0.34 KB.
// The size is computed from the seed count, not read from the disk.
uint64_t rulebook_footprint_bytes(const ProceduralRulebook& book) { return 32 * book.seeds.size() + 32; }

Status run_procedural_stats() {
    const ProceduralRulebook book = load_procedural_rulebook();
    const auto path = procedural_rulebook_path();
    const uint64_t bytes = rulebook_footprint_bytes(book);
    const size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "BRAIN: Procedural Cognitive Memory");
    tui::print_card_field(width, label("Brain Path:"), bright(path.string()));
    tui::print_card_field(width, label("Active Seeds:"), bold_bright(std::to_string(book.seeds.size())));
    tui::print_card_field(width, label("Max Capacity:"), bright(std::to_string(book.max_capacity)));
    tui::print_card_field(width, label("Binary Footprint:"),
                          tui::paint(fmt::format("{} bytes ({:.2f} KB)", bytes, bytes / 1024.0),
                                     tui::fg(tui::palette::kWhite)));
    tui::print_card_rule(width);
    tui::write_stdout_line("");
    return {};
}

Status run_harvest_diff(const std::filesystem::path& diff_file) {
    auto text = fs::read_regular_file(diff_file, kMaxDiffBytes);
    // Invalid UTF-8 is turned into a read error here, so both kinds of failure get the same
    // wording from the block below.
    if (text && !utf8::is_valid(*text))
        text = std::unexpected(Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    if (!text) {
        // The file layer names the path itself; the card's text names it once.
        std::string_view cause = text.error().message();
        const std::string own = fmt::format("Failed to read {}: ", diff_file.string());
        // The prefix is removed only on an exact match; a cause worded otherwise, such as the
        // UTF-8 one, is kept whole.
        if (cause.starts_with(own)) cause.remove_prefix(own.size());
        return std::unexpected(
            Error(text.error().kind(), fmt::format("Failed to read diff file {}: {}", diff_file.string(), cause)));
    }
    ProceduralRulebook book = load_procedural_rulebook();
    // Learning changes `book` in place, so the total printed later already includes the new seeds.
    const uint64_t harvested = kernel::learn_seeds_from_diff(book, *text);
    // Saving comes before any output, so the card reports only seeds that were stored.
    if (auto saved = save_procedural_rulebook(book); !saved)
        return std::unexpected(
            Error(saved.error().kind(), fmt::format("Failed to persist procedural seeds: {}", saved.error().message())));
    const size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "HARVEST: Procedural Seeds");
    tui::print_card_field(width, label("Source Diff:"), bright(diff_file.string()));
    tui::print_card_field(width, label("Seeds Harvested:"), bold_bright(std::to_string(harvested)));
    tui::print_card_field(width, label("Total Active Seeds:"), bold_bright(std::to_string(book.seeds.size())));
    tui::print_card_rule(width);
    tui::write_stdout_line("");
    return {};
}

}  // namespace brenwick::trajectory
