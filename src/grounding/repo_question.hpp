#pragma once
// Keyword heuristics (English and Indonesian) for whether a request is about
// the workspace itself and so needs tool evidence, and the paths a request
// names (a diff in it read as git writes its headers). Plain substring tests
// on the lower-cased text; one pass over the request's lines. Pure; the
// tracker is only read.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "grounding/tracker.hpp"

namespace brenwick::grounding {

bool question_needs_repo_evidence(std::string_view prompt);
bool mentions_unverified_paths(std::string_view text, const ToolCallTracker& t);
bool asks_to_explain_code(std::string_view text);

// How a unified diff in a request (pasted, or piped as its context) names
// its files: in a header line (`diff --git a/X b/X`, `--- a/X`, `+++ b/X`)
// git's `a/` and `b/` prefixes are no part of the name, so `a/X` there names
// X, unless the evidence shows that `a/X` itself exists; `/dev/null` there
// names no file. A file the diff deletes (`--- a/X` then `+++ /dev/null`)
// is named by the diff itself, which is the evidence that it is gone, unless
// the evidence shows it is still there. Built once per request (one pass over
// its lines); `read` applies it to the paths the request, or an answer
// quoting its diff, names.
class DiffHeaderNames {
public:
    DiffHeaderNames(std::string_view request, const ToolCallTracker& t);
    // `mentions` (normalised, as code_facts::extract_path_mentions gives them)
    // with each header name read as what it names, each once, in order.
    std::vector<std::string> read(std::vector<std::string> mentions) const;

private:
    std::unordered_map<std::string, std::string> names_;  // header name -> file, empty for none
    std::unordered_set<std::string> deleted_;              // files the diff deletes, not seen on disk
};

// `paths` (as code_facts::extract_path_mentions gives them for `text`)
// without the C and C++ headers `text` names only in angle brackets
// (`#include <stdio.h>`, "main.c includes `<sys/types.h>`"): such an include
// is looked up on the compiler's search path, so the name is a system
// header, not a path of the workspace. A header also written without the
// brackets stays a path.
std::vector<std::string> without_system_headers(std::string_view text, std::vector<std::string> paths);

// The workspace paths a request names, its diff headers read as above.
std::vector<std::string> request_path_mentions(std::string_view text, const ToolCallTracker& t);

}  // namespace brenwick::grounding
