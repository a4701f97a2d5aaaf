// Both redactors over a large body of ordinary source code: the Python
// standard library must come out unchanged apart from a short reviewed list
// of strings a person would call secrets, while real secret formats embedded
// in code are always masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quillstrip/redact.hpp"
#include "session_store/redact_secrets.hpp"
#include "util/fs.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;

const char* const kCorpus = "/usr/lib/python3.11";

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Lines of `before` that the redactor changed, as "file: line".
void collect_changes(const std::string& file, const std::string& before, const std::string& after,
                     std::set<std::string>& changed) {
    if (before == after) return;
    auto a = lines_of(before), b = lines_of(after);
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) changed.insert(file + ": " + a[i] + "  =>  " + b[i]);
}

TEST(RedactionCorpus, PythonStandardLibraryComesOutUnchanged) {
    if (!stdfs::is_directory(kCorpus)) GTEST_SKIP() << kCorpus << " is not installed; the corpus check needs it";
    std::set<std::string> changed;
    size_t files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(kCorpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
        auto text = fs::read_regular_file(entry.path(), 64 << 20);
        if (!text) continue;
        ++files;
        const std::string rel = stdfs::relative(entry.path(), kCorpus).string();
        collect_changes(rel, *text, quillstrip::redacted(*text), changed);
        collect_changes(rel, *text, redact_secrets(*text), changed);
    }
    ASSERT_GT(files, 100u);
    // Reviewed: example credentials in documentation that a reader would
    // call a password; masking them is right.
    const std::set<std::string> reviewed = {
        "distutils/command/register.py:                 password: sekrit  =>                  password: "
        "[API_KEY_REDACTED]",
        "distutils/command/register.py:                 password: sekrit  =>                  password: [REDACTED]",
        "urllib/request.py:                       passwd='geheim$parole')  =>                        "
        "passwd='[API_KEY_REDACTED]')",
        "urllib/request.py:                       passwd='geheim$parole')  =>                        passwd='[REDACTED]')",
    };
    for (const auto& c : changed)
        if (!reviewed.contains(c)) ADD_FAILURE() << c;
}

// Fake credentials are assembled at run time; the texts keep each format.
std::string chars(size_t n, const char* alphabet = "Xy7Qw3Rt9Uv2Kp5Zm8") {
    std::string s, a(alphabet);
    for (size_t i = 0; i < n; ++i) s.push_back(a[i % a.size()]);
    return s;
}

TEST(RedactionCorpus, RealSecretFormatsInCodeAreMasked) {
    struct Case {
        std::string code;
        std::string secret;
    };
    const Case cases[] = {
        {"GITHUB = \"@\"  # push", std::string("gh") + "p_" + chars(36)},
        {"client = OpenAI(api_key=\"@\")", std::string("sk") + "-proj-" + chars(40)},
        {"headers = {\"Authorization\": \"Bearer @\"}", chars(32)},
        {"const key = '@';", std::string("AI") + "za" + chars(35)},
        {"aws_access_key_id = @", std::string("AK") + "IA" + chars(16, "QWERTYUIOPASDFGH")},
        {"DATABASE_URL = \"@\"", "postgres://app:" + chars(10) + "@db.internal:5432/app"},
        {"token = \"@\"", chars(24)},
        {"PASSWORD=@", chars(12)},
        {"  password: @", std::string("hunter2") + chars(6)},
        {"# slack: @", std::string("xo") + "xb-1234567890-" + chars(24)},
        {"jwt = '@'", std::string("ey") + "JhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0." + chars(20)},
        {"key = \"\"\"\n@\n\"\"\"", "-----BEGIN RSA PRIVATE KEY-----\n" + chars(64) + "\n-----END RSA PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        std::string code = c.code;
        code.replace(code.find('@'), 1, c.secret);
        for (const std::string& out : {quillstrip::redacted(code), redact_secrets(code)})
            EXPECT_EQ(out.find(c.secret), std::string::npos) << code << "\n=> " << out;
    }
}

}  // namespace
}  // namespace brenwick
