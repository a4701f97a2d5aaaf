#include "agent/intent.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

constexpr std::array<std::string_view, 21> kExecutionWords = {
    "jalankan", "eksekusi", "execute", "run",  "running", "serve",  "start",      "launch", "pytest", "unittest", "cargo",
    "npm",      "pnpm",     "yarn",    "jest", "vitest",  "mocha", "verify", "verifikasi", "test",   "tests",
};
constexpr std::array<std::string_view, 22> kGoAheadPhrases = {
    "langsung kerjakan", "kerjakan saja", "langsung saja", "langsung build", "build saja", "bikin saja",
    "buat saja",         "sudah sesuai",  "terserah",      "up to you",      "langsung",   "lanjut",
    "lanjutkan",         "gaskan",        "gas",           "eksekusi",       "mulai",      "go ahead",
    "proceed",           "do it",         "yes do",        "execute",
};
constexpr std::array<std::string_view, 8> kShortAssents = {"ok", "ya", "oke", "sip", "yes", "yep", "okee", "siap"};
constexpr std::array<std::string_view, 22> kPlanPhrases = {
    "modifikasi",        "integrasi",        "implementasi",    "tambahkan",         "hubungkan",
    "langkah konkret",   "rencana konkret",  "langkah-langkah", "pilih teknologi",   "struktur proyek",
    "apakah ini sesuai", "would you like to proceed", "mau mulai dari mana", "saya akan", "apply_patch",
    "write_file",        "next step",        "modify ",         "update ",           "setup ",
    "endpoint",          "src/",
};
constexpr std::array<std::string_view, 22> kQuestionPhrases = {
    "apa itu",    "apa artinya",   "what is ",   "what are ",     "jelaskan",      "explain ",
    "bedanya ",   "perbedaan ",    "bagusan mana", "menurutmu",   "menurut kamu",  "gimana menurut",
    "why does ",  "why is ",       "how does ",  "how do ",       "kenapa ",       "mengapa ",
    "apa saja yang", "what can you", "contoh ",  "for example",
};
constexpr std::array<std::string_view, 15> kActionPhrases = {
    "make me ", "make a ", "build me ", "build a ", "create ", "write ", "buatin ", "buatkan ",
    "buat file", "bangun ", "bangunkan ", "bikin ", "tulis ", "fix ", "perbaiki ",
};
constexpr std::array<std::string_view, 12> kNoEditCues = {
    "do not edit", "don't edit",    "never edit",      "no edits",  "without editing", "jangan ubah",
    "jangan edit", "tanpa mengubah", "tidak usah ubah", "read-only", "read only",       "readonly",
};
constexpr std::array<std::string_view, 43> kEditPhrases = {
    "make me ",   "make a ",      "build me ",   "build a ",   "build sesuatu", "langsung build", "build saja",
    "bikin saja", "buat saja",    "bikin sesuatu", "buat sesuatu", "terserah",  "up to you",      "sudah sesuai",
    "create ",    "write ",       "buatin ",     "buatkan ",   "buat file",     "bangun ",        "bangunkan ",
    "bikin ",     "tulis ",       "fix ",        "perbaiki ",  "modifikasi",    "ubah ",          "ganti ",
    "edit ",      "refactor",     "implement",   "integrasi",  "integrate",     "kembangin",      "kembangkan",
    "hubungkan",  "sambungkan",   "tambahkan",   "tambah fitur", "add feature", "migrasi",        "migrate",
    "kerjakan",
};
constexpr std::array<std::string_view, 17> kIntegrationPhrases = {
    "integrasi", "integrate", "kembangin", "kembangkan", "develop",  "hubungkan", "sambungkan", "refactor", "migrasi",
    "migrate",   "kerjakan",  "dan test",  "and test",   "dan jalankan", "and run", "dan verifikasi", "and verify",
};

template <size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](auto p) { return text::contains(haystack, p); });
}

std::string lowered_trimmed(std::string_view s) { return text::ascii_lower(utf8::trim(s)); }

bool is_ascii_punct_or_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == ' ' || (u >= '\t' && u <= '\r')) return true;
    return u >= 0x21 && u <= 0x7e && !((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'));
}

// The go-ahead rule: a short go-ahead reply after the assistant proposed a
// plan (the last assistant message that is prose, not a "[" marker).
bool go_ahead_after_plan(std::string_view request, std::span<const ChatMessage> conversation) {
    if (conversation.empty() || !is_go_ahead_reply(lowered_trimmed(request))) return false;
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
        if (it->role != "assistant") continue;
        std::string_view lead = utf8::trim_start(it->content);
        if (!lead.empty() && lead.front() == '[') continue;
        return reads_as_plan_or_proposal(it->content);
    }
    return false;
}

}  // namespace

std::vector<std::string_view> split_cue_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i <= s.size(); ++i) {
        unsigned char c = i < s.size() ? static_cast<unsigned char>(s[i]) : ' ';
        bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c >= 0x80;
        if (word_char && start == std::string_view::npos) start = i;
        if (!word_char && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        }
    }
    return words;
}

bool has_execution_intent(std::string_view t) {
    std::string lowered = text::ascii_lower(t);
    for (auto w : split_cue_words(lowered))
        if (std::find(kExecutionWords.begin(), kExecutionWords.end(), w) != kExecutionWords.end()) return true;
    return false;
}

bool is_go_ahead_reply(std::string_view reply) {
    size_t b = 0, e = reply.size();
    while (b < e && is_ascii_punct_or_space(reply[b])) ++b;
    while (e > b && is_ascii_punct_or_space(reply[e - 1])) --e;
    std::string_view core = reply.substr(b, e - b);
    if (core.empty() || text::split_whitespace(core).size() > 10) return false;
    if (contains_any(core, kGoAheadPhrases)) return true;
    return std::find(kShortAssents.begin(), kShortAssents.end(), core) != kShortAssents.end();
}

bool reads_as_plan_or_proposal(std::string_view t) {
    std::string_view trimmed = utf8::trim(t);
    if (trimmed.empty() || trimmed.front() == '[') return false;
    return contains_any(text::ascii_lower(trimmed), kPlanPhrases);
}

bool is_question_request(std::string_view request) {
    std::string r = lowered_trimmed(request);
    return r.empty() || contains_any(r, kQuestionPhrases);
}

bool is_action_request(std::string_view request) {
    if (is_question_request(request)) return false;
    if (has_execution_intent(request)) return true;
    return contains_any(text::ascii_lower(request), kActionPhrases);
}

bool forbids_edits(std::string_view request) { return contains_any(lowered_trimmed(request), kNoEditCues); }

bool has_edit_intent(std::string_view request, std::span<const ChatMessage> conversation) {
    if (is_question_request(request)) return false;
    std::string r = lowered_trimmed(request);
    if (contains_any(r, kNoEditCues)) return false;
    if (contains_any(r, kEditPhrases)) return true;
    return go_ahead_after_plan(request, conversation);
}

bool wants_integration_work(std::string_view request, std::span<const ChatMessage> conversation) {
    if (!has_edit_intent(request, conversation)) return false;
    if (contains_any(lowered_trimmed(request), kIntegrationPhrases)) return true;
    return go_ahead_after_plan(request, conversation);
}

}  // namespace brenwick::agent
