/*
 * Routes one model request to the inference client that the settings name and prepares what that
 * client receives. dispatch_model_request copies the request, may swap in a conversation that
 * carries a reply-language cue, sets the display flags and then branches on the backend. Gateway
 * requests go on through chat_via_gateway, while OpenAI-compatible ones first take their address
 * and key from resolve_openai_compatible_endpoint. The stream-suppression flag is shared with the
 * streaming code, so it is set before the client call and cleared on the way out. tool_turn_budget
 * stands apart from this path and reads only the settings.
 */
#include "agent/model_dispatch.hpp"

#include "agent/intent.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "config/model_view.hpp"
#include "config/settings.hpp"
#include "streaming/gateway_client.hpp"
#include "streaming/ollama_client.hpp"
#include "streaming/openai_client.hpp"
#include "streaming/progress.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// Openings that mark a user-role message as written by the program. They are compared with case,
// at the start of the text after leading white space, so a message that merely quotes one further
// in still counts as the user's own.
constexpr std::array<std::string_view, 8> kSystemWrittenPrefixes = {
    "[System Runtime Output:", "[Vestrel", "[GROUNDING", "[CIRCUIT BREAKER", "BLAST-RADIUS GUARD",
    "[KNOWLEDGE CRYSTAL REUSED", "[Instruction:", "[Developer context]:",
};

// Compared as whole words against lower-cased text, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 52> kIndonesianWords = {
    "halo", "hai", "pagi", "siang", "sore", "malam", "tolong", "buat", "buatin", "buatkan", "bikin",
    "pakai", "pake", "yang", "dan", "dengan", "untuk", "ini", "itu", "cek", "jalankan", "apa", "kenapa",
    "mengapa", "gimana", "bagaimana", "kamu", "aku", "saya", "bisa", "nggak", "gak", "ndk", "yaudah",
    "udah", "belum", "makasih", "terima", "coba", "langsung", "saja", "ajah", "sesuatu", "dong", "deh",
    "aja", "terserah", "sudah", "sesuai", "we", "bangun", "sekarang",
};

constexpr std::array<std::string_view, 50> kEnglishWords = {
    "hello", "hi", "hey", "please", "make", "using", "use", "local", "server", "running", "run", "serve",
    "start", "launch", "create", "write", "build", "fix", "check", "explain", "what", "how", "why", "where",
    "which", "when", "with", "the", "and", "for", "from", "into", "this", "that", "your", "you", "me", "my",
    "can", "portfolio", "html", "css", "directory", "folder", "new", "oky", "okay", "sure", "thanks", "thank",
};

// Consulted only when the message is a single word. "tes" is in neither word list, so alone it
// gets no cue under any locale.
constexpr std::array<std::string_view, 8> kAmbiguousSingleWords = {"hai", "tes", "cek", "halo",
                                                                   "pagi", "sore", "siang", "malam"};

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_system_written(std::string_view content) {
    std::string_view lead = utf8::trim_start(content);
    for (auto prefix : kSystemWrittenPrefixes)
        if (lead.starts_with(prefix)) return true;
    return false;
}

Result<std::string> chat_via_gateway(const ModelRequest& request, const AgentContext& ctx,
                                     const streaming::ClientEnv& env) {
    const Cli& s = ctx.settings;
    streaming::GatewayChatRequest g;
    g.model = resolve_gateway_model_route(s);
    g.conversation = request.messages;
    g.step_class = request.step_class;
    // This branch can always fall back on a built-in address, and the AWS address, if set, serves
    // as its backup. The other branch has no default and fails before any request is made.
    if (s.backend == "cloudflare") {
        g.base_url = s.cf_url ? *s.cf_url : std::string(kDefaultGatewayUrl);
        g.backup_url = s.aws_url;
        g.gateway_key = s.cf_key;
    } else {
        // Trimming makes an address of nothing but blanks count as missing.
        std::string endpoint = s.aws_url ? std::string(utf8::trim(*s.aws_url)) : std::string();
        if (endpoint.empty())
            return fail(
                "AWS backend selected (--backend aws) but no AWS endpoint is configured (--aws-url or "
                "BRENWICK_AWS_URL).");
        g.base_url = endpoint;
        // Primary and backup are the same address, so a failover stays on the endpoint the user
        // selected.
        g.backup_url = endpoint;
        // Only the gateway's own key: an OpenAI key never goes to the AWS
        // endpoint.
        g.gateway_key = s.cf_key;
    }
    return streaming::stream_gateway_chat(g, env);
}

}  // namespace

ProviderEndpoint resolve_openai_compatible_endpoint(const Cli& s) {
    struct Row {
        std::string_view backend;
        const char* key_variable;
        const char* base_url;
    };
    static constexpr std::array<Row, 3> kRows = {{
        {"deepseek", "DEEPSEEK_API_KEY", kDeepSeekBaseUrl},
        {"openrouter", "OPENROUTER_API_KEY", kOpenRouterBaseUrl},
        {"gemini", "GEMINI_API_KEY", kGeminiBaseUrl},
    }};
    // Stays null for "openai", which then keeps the configured address and looks up no provider
    // variable.
    const Row* row = nullptr;
    for (const auto& r : kRows)
        if (s.backend == r.backend) row = &r;
    ProviderEndpoint ep;
    ep.base_url = s.openai_url;
    // A provider's own address replaces only the untouched OpenAI default; a custom address is
    // kept for every backend. This must be settled before the key check below, which judges the
    // final address.
    if (row && s.openai_url == kDefaultOpenAiUrl) ep.base_url = row->base_url;
    if (s.openai_key) {
        // A key the settings took from OPENAI_API_KEY belongs to OpenAI: it
        // is never sent to another provider's endpoint. A key given on the
        // command line or in the configuration is the user's own choice.
        const bool from_openai_variable = !s.openai_key_given && env::get("OPENAI_API_KEY") == s.openai_key;
        if (from_openai_variable && !is_openai_address(ep.base_url))
            ep.withheld_key_variable = "OPENAI_API_KEY";
        else
            ep.api_key = s.openai_key;
    } else if (row) {
        // Reached only when the settings hold no key. An unset variable leaves api_key empty.
        if (auto key = env::get(row->key_variable)) ep.api_key = *key;
    }
    return ep;
}

uint64_t tool_turn_budget(const Cli& s) {
    const uint64_t configured = std::max<uint64_t>(s.max_iterations, 1);
    if (text::ascii_lower(utf8::trim(s.backend)) != "cloudflare") return configured;
    std::string model = text::ascii_lower(utf8::trim(normalize_gateway_model_id(s.openai_model)));
    uint64_t cap = 17;
    if (model.size() >= 4 && (model.ends_with("-low") || model.ends_with(":low")))
        cap = 9;
    else if (model.size() >= 5 && (model.ends_with("-high") || model.ends_with(":high")))
        cap = 25;
    // With max_iterations 40, a "-high" model gets min(25, 40) = 25 and a "-low" one 9; with
    // max_iterations 5 both get 5. The outer max turns 0 into 1, so a prompt can make at least one
    // request.
    return std::max<uint64_t>(std::min(cap, s.max_iterations), 1);
}

// Finds the newest user message that the program did not write, counts its words in both lists and
// appends a cue to a copy. The caller's conversation stays unchanged.
std::optional<std::vector<ChatMessage>> add_language_context(std::span<const ChatMessage> messages) {
    size_t chosen = messages.size();
    // The index is tested before it is decremented, so an empty conversation skips the loop and
    // leaves chosen at size(), the "not found" value.
    for (size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role != "user" || is_system_written(messages[i].content)) continue;
        chosen = i;
        break;
    }
    if (chosen == messages.size()) return std::nullopt;
    const std::string& content = messages[chosen].content;
    // A message that already carries a cue is left alone, so cues never pile up.
    if (text::contains(content, "[Language Context:")) return std::nullopt;
    std::string_view judged = content;
    // Only the text before the first attachment is judged; otherwise the words of an attached file
    // could outvote the user's own.
    if (size_t cut = judged.find("\n\n[Attached File:"); cut != std::string_view::npos) judged = judged.substr(0, cut);
    const std::string lowered = text::ascii_lower(utf8::trim(judged));
    const auto words = split_cue_words(lowered);
    size_t indonesian = 0, english = 0;
    for (auto w : words) {
        indonesian += in_list(kIndonesianWords, w);
        english += in_list(kEnglishWords, w);
    }
    // Under a Norwegian or Polish locale these words alone are no evidence of Indonesian. "hai"
    // with LANG=nb_NO.UTF-8 gives no cue, while with en_US.UTF-8 it counts 1 to 0 for Indonesian.
    if (words.size() == 1 && in_list(kAmbiguousSingleWords, words[0])) {
        std::string locale = env::get("LC_ALL").value_or(env::get("LANG").value_or(""));
        locale = text::ascii_lower(locale);
        for (auto p : {"nb_", "nn_", "no_", "pl_"})
            if (locale.size() >= 3 && locale.starts_with(p)) return std::nullopt;
    }
    std::string_view cue;
    // One English word is enough when no Indonesian word is present. In mixed text Indonesian
    // needs a lead of one and English a lead of two: 3 to 1 gives English, 2 to 1 in favour of
    // English gives no cue, and neither does 0 to 0.
    if (english >= 1 && indonesian == 0)
        cue = "[Language Context: Reply strictly in English]";
    else if (indonesian > english)
        cue = "[Language Context: Reply strictly in Bahasa Indonesia]";
    else if (english >= indonesian + 2)
        cue = "[Language Context: Reply strictly in English]";
    else
        return std::nullopt;
    std::vector<ChatMessage> copy(messages.begin(), messages.end());
    copy[chosen].content += "\n";
    copy[chosen].content += cue;
    return copy;
}

Result<std::string> dispatch_model_request(const ModelRequest& request, const AgentContext& ctx) {
    // Must outlive the client call: sent.messages is a span that points into this vector.
    std::optional<std::vector<ChatMessage>> with_cue;
    if (!request.no_language_cue) with_cue = add_language_context(request.messages);
    ModelRequest sent = request;
    if (with_cue) sent.messages = *with_cue;
    // A copy, so the quiet and spinner changes end with this request.
    streaming::ClientEnv env = ctx.client_env;
    env.quiet = request.quiet;
    if (request.quiet) env.spinner = false;
    // A deferred answer holds back only the streamed echo of the reply (and
    // its footer); what the client reports about the request itself, such as
    // a content-policy block or a failover to the backup endpoint, is still
    // shown. The flag is never left set once the request is over.
    streaming::set_stream_display_suppressed(request.display_deferred);
    // Runs on each return below. The returned call is evaluated before the destructor, so the flag
    // stays set while the reply streams.
    struct ClearSuppression {
        ~ClearSuppression() { streaming::set_stream_display_suppressed(false); }
    } clear_suppression;
    const Cli& s = ctx.settings;
    if (s.backend == "cloudflare" || s.backend == "aws") return chat_via_gateway(sent, ctx, env);
    if (s.backend == "ollama") {
        return streaming::stream_ollama_chat({s.ollama_host, s.ollama_model, sent.messages}, env);
    }
    if (s.backend == "openai" || s.backend == "gemini" || s.backend == "deepseek" || s.backend == "openrouter") {
        ProviderEndpoint ep = resolve_openai_compatible_endpoint(s);
        return streaming::stream_openai_chat(
            {ep.base_url, ep.api_key.value_or(""), s.openai_model, sent.messages, ep.withheld_key_variable}, env);
    }
    return fail(fmt::format(
        "Unsupported inference backend '{}'. Supported: cloudflare, aws, ollama, openai, deepseek, gemini, "
        "openrouter.",
        s.backend));
}

}  // namespace brenwick::agent
