#pragma once
// The blast card that `blast` and `/blast` print, and the note the session
// loop puts into the conversation afterwards so the model knows what the
// user saw. The card is revealed block by block with short pauses, but only
// when standard output is a console; redirected output never waits.
//
// Outside text in a report (paths, names, code) is neutralised by the card
// helpers before it reaches the terminal.
#include <chrono>
#include <string>
#include <vector>

#include "blast_scanner/report.hpp"

namespace brenwick::blast {

// One block of card lines and the pause that follows it on a console.
struct CardBlock {
    std::vector<std::string> lines;
    std::chrono::milliseconds pause{0};
};

std::vector<CardBlock> blast_card_blocks(const BlastReport& report, size_t width);

// Writes the card to standard output (width from the console).
void print_blast_card(const BlastReport& report);

// "[Local UI Event: User ran /blast]\n..." — no trailing newline.
std::string blast_ui_event_note(const BlastReport& report);

}  // namespace brenwick::blast
