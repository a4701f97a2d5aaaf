/*
 * Runs git for the guard, either as one process per question or through one long-lived process
 * that answers many object reads. BlobReader::read starts that process when first needed, writes
 * one name per line and takes a header and the content from a shared buffer, so each reply must be
 * used up before the next request. A failed start, write or read marks the reader broken for good.
 * The query functions at the end turn exit codes and trimmed output into plain answers.
 */
#include "guard/git_exec.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "git/run.hpp"
#include "guard/guard.hpp"
#include "security/path_policy.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace detail {

Result<GitOutput> run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto done = git::run_git(dir, std::move(args), git::GitRun{.max_bytes = std::numeric_limits<std::size_t>::max()});
    if (!done) return std::unexpected(std::move(done.error()));
    return GitOutput{done->exit_code, std::move(done->stdout_text), std::move(done->stderr_text)};
}

BlobReader::~BlobReader() {
    if (child_) {
        child_->stdin_pipe().reset();  // end of input: git exits
        child_->wait(platform::WaitOptions{platform::deadline_after(std::chrono::seconds(2)), {}});
    }
}

bool BlobReader::start() {
    if (child_) return true;
    if (broken_) return false;
    auto spawn = git::git_spawn_options(dir_, {"cat-file", "--batch"}, git::GitMode::Inspect);
    if (!spawn) {
        broken_ = true;
        return false;
    }
    platform::SpawnOptions& o = *spawn;
    o.std_in = platform::Stdio::pipe();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::null();
    auto c = platform::spawn(o);
    if (!c) {
        broken_ = true;
        return false;
    }
    child_.emplace(std::move(*c));
    return true;
}

bool BlobReader::fill(size_t want) {
    // `want` is the total the buffer must hold, not an amount to add. A pipe may deliver less than
    // asked, hence the loop.
    while (buffer_.size() < want) {
        auto r = platform::read_some(child_->stdout_pipe().get(), buffer_, 1 << 16);
        if (!r || r->eof || r->bytes == 0) {
            broken_ = true;
            return false;
        }
    }
    return true;
}

std::optional<std::string> BlobReader::take_line() {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // Asking for one byte more than is held waits for new data, then the search runs again.
        if (!fill(buffer_.size() + 1)) return std::nullopt;
    }
}

std::optional<std::string> BlobReader::read(std::string_view object_name) {
    // A line feed inside the name would make two requests, and later replies would no longer match
    // their questions.
    if (broken_ || object_name.find('\n') != std::string_view::npos || !start()) return std::nullopt;
    std::string request(object_name);
    request.push_back('\n');
    auto w = platform::write_all(child_->stdin_pipe().get(), request);
    if (!w || w->eof) {
        broken_ = true;
        return std::nullopt;
    }
    auto header = take_line();
    if (!header) return std::nullopt;
    // "<oid> <type> <size>", or "<name> missing" / "<name> ambiguous".
    auto last = header->rfind(' ');
    auto mid = last == std::string::npos ? std::string::npos : header->rfind(' ', last - 1);
    // "HEAD:x missing" has a single space and ends here; "HEAD:my x missing" gets past and fails
    // at the number below.
    if (mid == std::string::npos) return std::nullopt;
    std::string type = header->substr(mid + 1, last - mid - 1);
    size_t size = 0;
    try {
        size = std::stoull(header->substr(last + 1));
    } catch (...) {
        return std::nullopt;  // "missing" and the like carry no size
    }
    // Git puts a line feed after the content: for a size of 12, 13 bytes are awaited and removed,
    // and 12 returned.
    if (!fill(size + 1)) return std::nullopt;
    std::optional<std::string> blob;
    // A tree or an oversized blob gives none, but its bytes are still read and erased so that the
    // next header starts the buffer.
    if (type == "blob" && size <= fs::kSourceFileCap) blob = buffer_.substr(0, size);
    buffer_.erase(0, size + 1);
    return blob;
}

std::optional<std::string> show_text(BlobReader& reader, const std::filesystem::path& dir, std::string_view name) {
    if (name.find('\n') == std::string_view::npos) {
        auto bytes = reader.read(name);
        if (!bytes) return std::nullopt;
        return utf8::lossy(*bytes);
    }
    return git_show_text(dir, name);
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. An empty line between two others is
    // kept as an empty view.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string forward_slashes(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

}  // namespace detail

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii(s)); }

}  // namespace

std::optional<std::filesystem::path> git_repository_root(const std::filesystem::path& dir) {
    auto r = detail::run_git(dir, {"rev-parse", "--show-toplevel"});
    if (!r || !r->ok()) return std::nullopt;
    std::string text = trimmed(utf8::lossy(r->out));
    if (text.empty()) return std::nullopt;
    std::filesystem::path p(text);
    std::error_code ec;
    auto canon = std::filesystem::canonical(p, ec);
    // When the path cannot be made canonical, the one git printed is used.
    return security::simplify_verbatim_path(ec ? p : canon);
}

std::optional<std::string> git_show_text(const std::filesystem::path& dir, std::string_view object_name) {
    // --end-of-options: an object name is never read as an option.
    auto r = detail::run_git(dir, {"show", "--no-textconv", "--end-of-options", std::string(object_name)});
    if (!r || !r->ok()) return std::nullopt;
    return utf8::lossy(r->out);
}

bool is_inside_git_work_tree(const std::filesystem::path& dir) {
    auto r = detail::run_git(dir, {"rev-parse", "--is-inside-work-tree"});
    return r && r->ok() && trimmed(utf8::lossy(r->out)) == "true";
}

std::optional<Error> repository_refusal(const std::filesystem::path& dir) {
    auto r = detail::run_git(dir, {"rev-parse", "--is-inside-work-tree"});
    // Only a refusal by the runner counts; a failing exit code, as outside a repository, still is
    // a completed run and gives none.
    if (!r && r.error().kind() == ErrorKind::Refused) return std::move(r.error());
    return std::nullopt;
}

bool git_has_head_commit(const std::filesystem::path& dir) {
    // Before the first commit HEAD names no object, so --verify makes git exit with a failure and
    // the answer is false.
    auto r = detail::run_git(dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
    return r && r->ok();
}

}  // namespace brenwick::guard
