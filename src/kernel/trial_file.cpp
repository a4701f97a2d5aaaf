#include "kernel/trial_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "session_store/state.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kSavedSuffix = ".orig";
// A record is a few hashes and a path; anything bigger is not ours.
constexpr std::size_t kRecordCap = 1u << 20;

std::atomic<std::uint64_t> g_trial_counter{0};

stdfs::path record_path(const stdfs::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kRecordSuffix));
}
stdfs::path saved_path(const stdfs::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kSavedSuffix));
}

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

// Records whose owner is the lock on the saved copy carry this version;
// earlier ones named a process id and start time instead.
constexpr std::uint64_t kLockedRecordVersion = 2;

// The process an earlier build's record names: its pid and start time, so a
// reused pid is not taken for the owner.
struct LegacyOwner {
    pid_t pid = 0;
    unsigned long long start_time = 0;
};

struct Record {
    stdfs::path file;
    std::string original_sha256;
    std::vector<std::string> mutants;
    // Set for records of earlier builds only.
    std::optional<LegacyOwner> legacy_owner;
    // The file as the trial's last write left it, when that was recorded.
    std::optional<fs::FileIdentity> written;
};

json::Json identity_json(const fs::FileIdentity& id) {
    return json::Json{{"device", id.device},     {"inode", id.inode},       {"size", id.size},
                      {"mtime_ns", id.mtime_ns}, {"ctime_ns", id.ctime_ns}};
}

std::optional<fs::FileIdentity> identity_from_json(const json::Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto device = json::require_u64(doc, "device");
    auto inode = json::require_u64(doc, "inode");
    auto size = json::require_u64(doc, "size");
    auto mtime = doc.find("mtime_ns");
    auto ctime = doc.find("ctime_ns");
    if (!device || !inode || !size || mtime == doc.end() || ctime == doc.end() || !mtime->is_number_integer() ||
        !ctime->is_number_integer())
        return std::nullopt;
    return fs::FileIdentity{*device, *inode, *size, mtime->get<std::int64_t>(), ctime->get<std::int64_t>()};
}

}  // namespace

stdfs::path trial_journal_dir() { return state_dir() / "trial_journal"; }

TrialFile::TrialFile(stdfs::path path, std::string original, stdfs::path journal_dir)
    : original_(std::move(original)), journal_dir_(std::move(journal_dir)) {
    // The next start may run from another folder.
    std::error_code ec;
    path_ = stdfs::absolute(path, ec);
    if (ec) path_ = std::move(path);
    const platform::ProcessRef self = platform::current_process();
    id_ = fmt::format("{}-{}-{}", self.pid(), self.start_time(), g_trial_counter.fetch_add(1) + 1);
    // The exit clean-up runs outside the owner's thread: it only reads what
    // this constructor set.
    cleanup_id_ = platform::add_exit_cleanup(
        [this] {
            if (dirty_) (void)fs::write_file_nofollow(path_, original_);
            if (recorded_) drop_record();
        },
        platform::CleanupStage::Final);
}

TrialFile::~TrialFile() {
    platform::remove_exit_cleanup(cleanup_id_);
    if (dirty_) {
        // A record stays when the original cannot be put back, so the next
        // start can still do it.
        if (fs::atomic_write(path_, original_)) dirty_ = false;
    }
    if (!dirty_ && recorded_) drop_record();
}

Status TrialFile::write_record() {
    if (!utf8::is_valid(path_.native()))
        return fail(fmt::format("Cannot journal a trial edit of {}: the path is not UTF-8", utf8::lossy(path_.native())));
    BW_TRY(ensure_private_dir(journal_dir_));
    if (!recorded_) {
        const stdfs::path saved = saved_path(journal_dir_, id_);
        BW_TRY(fs::atomic_write(saved, original_, fs::kPrivateMode));
        // Locked before the record exists, so no start ever sees the record
        // of a live trial unlocked.
        auto lock = fs::FileLock::acquire(saved, fs::FileLock::Mode::Exclusive, false);
        if (!lock) {
            remove_quietly(saved);
            return fail(std::move(lock.error()).context(fmt::format("Cannot journal a trial edit of {}", path_.string())));
        }
        owner_lock_ = std::move(*lock);
    }
    json::Json record{{"version", kLockedRecordVersion},
                      {"file", path_.native()},
                      {"original_sha256", hash::sha256_hex(original_)},
                      {"mutants", mutant_hashes_}};
    if (written_) record["written"] = identity_json(*written_);
    if (auto saved = fs::atomic_write(record_path(journal_dir_, id_), json::dump(record), fs::kPrivateMode); !saved) {
        if (!recorded_) {
            remove_quietly(saved_path(journal_dir_, id_));
            owner_lock_ = {};
        }
        return saved;
    }
    recorded_ = true;
    return {};
}

// Notes how the mutant write left the file, so recovery can tell it from a
// later write of the same text. Without the note recovery only reports.
void TrialFile::record_own_write() {
    auto identity = fs::file_identity(path_);
    if (!identity) return;
    written_ = *identity;
    (void)write_record();
}

void TrialFile::drop_record() {
    // The record first: a saved copy without a record is only litter, a record
    // without its saved copy could not restore anything.
    remove_quietly(record_path(journal_dir_, id_));
    remove_quietly(saved_path(journal_dir_, id_));
    owner_lock_ = {};
    written_.reset();
    recorded_ = false;
}

Status TrialFile::write_mutant(std::string_view text) {
    std::string hash = hash::sha256_hex(text);
    const bool known = std::find(mutant_hashes_.begin(), mutant_hashes_.end(), hash) != mutant_hashes_.end();
    if (!known) mutant_hashes_.push_back(std::move(hash));
    if (!known || !recorded_) {
        if (auto journaled = write_record(); !journaled) {
            if (!known) mutant_hashes_.pop_back();
            return journaled;
        }
    }
    dirty_ = true;
    BW_TRY(fs::atomic_write(path_, text));
    record_own_write();
    return {};
}

Status TrialFile::restore() {
    BW_TRY(fs::atomic_write(path_, original_));
    dirty_ = false;
    if (recorded_) drop_record();
    return {};
}

void TrialFile::keep() {
    dirty_ = false;
    if (recorded_) drop_record();
}

namespace {

std::optional<Record> read_record(const stdfs::path& p) {
    auto text = fs::read_regular_file(p, kRecordCap);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto file = json::require_string(*doc, "file");
    auto original = json::require_string(*doc, "original_sha256");
    if (!file || !original || file->empty()) return std::nullopt;
    Record r;
    r.file = stdfs::path(*file);
    r.original_sha256 = *original;
    if (auto it = doc->find("mutants"); it != doc->end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string()) r.mutants.push_back(m.get<std::string>());
    auto version = json::require_u64(*doc, "version");
    if (version && *version == kLockedRecordVersion) {
        if (auto it = doc->find("written"); it != doc->end()) r.written = identity_from_json(*it);
        return r;
    }
    if (version) return std::nullopt;  // a newer format: not ours to settle
    auto pid = json::require_u64(*doc, "pid");
    auto start = json::require_u64(*doc, "start_time");
    if (!pid || !start) return std::nullopt;
    r.legacy_owner = LegacyOwner{static_cast<pid_t>(*pid), *start};
    return r;
}

bool legacy_owner_running(const LegacyOwner& owner) {
    const platform::ProcessRef ref = platform::ProcessRef::open(owner.pid);
    return ref.valid() && ref.start_time() == owner.start_time && ref.alive();
}

// The recorded file with every link resolved, when that lies inside
// `workspace`: recovery writes nowhere else.
std::optional<stdfs::path> inside_workspace(const stdfs::path& workspace, const stdfs::path& file) {
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec || !file.is_absolute()) return std::nullopt;
    const stdfs::path resolved = stdfs::weakly_canonical(file, ec);
    if (ec) return std::nullopt;
    const stdfs::path rel = resolved.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return resolved;
}

}  // namespace

std::vector<RecoveredTrial> recover_interrupted_trials(const stdfs::path& workspace, const stdfs::path& dir) {
    std::vector<RecoveredTrial> out;
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) return out;
    std::vector<stdfs::path> records;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const stdfs::path& p = it->path();
        if (p.extension() == kRecordSuffix && it->is_regular_file(ec)) records.push_back(p);
    }
    std::sort(records.begin(), records.end());
    for (const stdfs::path& rec_path : records) {
        auto rec = read_record(rec_path);
        if (!rec) continue;
        const auto target = inside_workspace(workspace, rec->file);
        if (!target) continue;
        const std::string id = rec_path.stem().native();
        const stdfs::path saved = saved_path(dir, id);
        // Held while this record is settled: the owner is gone, and a start
        // running at the same time leaves the record to us.
        fs::FileLock owner_gone;
        if (rec->legacy_owner) {
            if (legacy_owner_running(*rec->legacy_owner)) continue;
        } else {
            // Busy: a trial in progress. Only a missing saved copy (nothing
            // to put back) is settled without the lock.
            auto lock = fs::FileLock::acquire(saved, fs::FileLock::Mode::Exclusive, false);
            if (!lock && !lock.error().is(ErrorKind::NotFound)) continue;
            if (lock) owner_gone = std::move(*lock);
        }
        auto original = fs::read_regular_file(saved, fs::kInputFileCap);
        if (!original || hash::sha256_hex(*original) != rec->original_sha256) {
            // Nothing trustworthy to put back: the file is left as it is.
            remove_quietly(rec_path);
            continue;
        }
        auto current = fs::read_regular_file(*target, fs::kInputFileCap);
        const std::string current_hash = current ? hash::sha256_hex(*current) : std::string();
        if (current && current_hash == rec->original_sha256) {
            remove_quietly(rec_path);
            remove_quietly(saved);
            continue;
        }
        const bool holds_mutant =
            current && std::find(rec->mutants.begin(), rec->mutants.end(), current_hash) != rec->mutants.end();
        const auto now = fs::file_identity(*target);
        const bool own_write = holds_mutant && rec->written && now && *now == *rec->written;
        if (own_write) {
            // The record stays when the write fails: the next start tries again.
            if (!fs::atomic_write(*target, *original)) continue;
            remove_quietly(rec_path);
            remove_quietly(saved);
            out.push_back({RecoveredTrial::Outcome::Restored, rec->file, {}});
            continue;
        }
        // Someone wrote the file since (theirs to keep), or the record cannot
        // show it did not: the pre-trial bytes stay in the journal folder for
        // the user, reported once.
        remove_quietly(rec_path);
        const bool unverifiable = holds_mutant && (rec->legacy_owner || !rec->written);
        out.push_back({unverifiable ? RecoveredTrial::Outcome::Unverifiable : RecoveredTrial::Outcome::ChangedSince,
                       rec->file, saved});
    }
    return out;
}

std::string recovered_trial_line(const RecoveredTrial& r) {
    const std::string file = text::terminal_safe(utf8::lossy(r.file.native()));
    if (r.outcome == RecoveredTrial::Outcome::Restored)
        return fmt::format("Restored {}: an interrupted run had left a trial edit in it.", file);
    if (r.outcome == RecoveredTrial::Outcome::Unverifiable)
        return fmt::format(
            "Not restored: {} may still hold a trial edit of an interrupted run, but its record cannot show the file "
            "was not written since; its content from before the trial is kept in {}.",
            file, text::terminal_safe(utf8::lossy(r.saved_copy.native())));
    return fmt::format(
        "Not restored: {} changed after an interrupted run left a trial edit in it; its content from before the trial "
        "is kept in {}.",
        file, text::terminal_safe(utf8::lossy(r.saved_copy.native())));
}

}  // namespace brenwick::kernel
