#include <gtest/gtest.h>

#include "guard/scan.hpp"
#include "repo_fixture.hpp"

namespace brenwick::guard {
namespace {

using testing::kFakeGithubToken;

std::vector<GuardFinding> scan_line(const std::string& path, const std::string& line) {
    return find_secret_findings(path, {{7, line}});
}

TEST(SecretFinder, TaggedTokenIsReportedMaskedAlsoInTests) {
    for (std::string path : {"src/config.rs", "tests/fixtures.rs"}) {
        auto f = scan_line(path, "    let t = \"" + kFakeGithubToken + "\";");
        ASSERT_EQ(f.size(), 1u) << path;
        EXPECT_EQ(f[0].severity, GuardSeverity::Critical);
        EXPECT_EQ(f[0].category, GuardCategory::SecretLeak);
        EXPECT_EQ(f[0].line, 7u);
        EXPECT_EQ(f[0].message, "GitHub personal/OAuth access token detected in diff");
        EXPECT_EQ(f[0].snippet, "let t = \"[GITHUB_TOKEN_REDACTED]\";");
        EXPECT_EQ(f[0].file, path);
    }
}

TEST(SecretFinder, PrivateKeyHeaderButNotPublicKeyOrCertificate) {
    auto f = scan_line("tests/k.pem", "-----BEGIN RSA PRIVATE KEY-----");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].message, "PEM private key header detected in added line");
    EXPECT_EQ(f[0].snippet, "[PRIVATE_KEY_HEADER_REDACTED]");
    EXPECT_TRUE(scan_line("k.pem", "-----BEGIN PUBLIC KEY-----").empty());
    EXPECT_TRUE(scan_line("k.pem", "-----BEGIN CERTIFICATE-----").empty());
}

TEST(SecretFinder, HardcodedAssignmentRules) {
    struct Case {
        const char* path;
        const char* line;
        bool found;
    };
    for (auto c : std::initializer_list<Case>{
             {"settings.yaml", "password: \"Kq7dPz93LmXw\"", true},
             {"tests/settings.yaml", "password: \"Kq7dPz93LmXw\"", false},
             {"app.py", "token = os.getenv(\"TOKEN\")", false},
             {"settings.yaml", "api_key: ${API_KEY}", false},
             {"settings.yaml", "password: \"changeme12345\"", false},
             {"settings.yaml", "password: \"your_password_here\"", false},
             {"settings.yaml", "password: \"http://localhost:5432\"", false},
             {"settings.yaml", "password: \"************\"", false},
             {"settings.yaml", "password: \"xxxxxxxxxxxx\"", false},
             {"settings.yaml", "password: \"Kq7dPz\"", false},
             {"src/main.rs", "let secret = \"Kq7dPz93LmXwQ\".to_string();", true},
             {"src/main.rs", "let api_key = String::from(\"Kq7dPz93LmXwQ\");", true},
             {"src/Auth.java", "private final String token = new String(\"Kq7dPz93LmXwQ\");", false},
             {"src/main.rs", "let author = String::from(\"Kq7dPz93LmXwQ\");", false},
             {"tests/main.rs", "let api_key = String::from(\"Kq7dPz93LmXwQ\");", false},
             {"src/main.rs", "let api_key = String::from(\"your_key_here\");", false},
             {"src/main.rs", "if token == Token::new(\"Kq7dPz93LmXwQ\") {", false},
             {"src/main.rs", "let secret = get_token();", false},
             {"src/main.rs", "let secret = read_env(\"Kq7dPz93LmXwQ\");", false},
             {"src/main.rs", "let secret = keyring_get(\"Kq7dPz93LmXwQ\");", false},
             {"conf/.env", "API_SECRET=Kq7dPz93LmXwQ", true},
             {"conf/app.ini", "password = Kq7dPz93LmXwQ", true},
             {"app.py", "password = Kq7dPz93LmXwQ", false},
             {"conf/app.ini", "password = a.b.Kq7dPz93LmXwQ", false},
             {"notes.txt", "value: [REDACTED]", false},
             {"notes.txt", "   ", false},
         }) {
        auto f = scan_line(c.path, c.line);
        EXPECT_EQ(!f.empty(), c.found) << c.path << " | " << c.line;
        if (!f.empty()) {
            EXPECT_EQ(f[0].message, "Hardcoded secret/credential literal assignment detected");
            EXPECT_EQ(f[0].snippet->find("Kq7dPz93"), std::string::npos) << *f[0].snippet;
        }
    }
}

TEST(SecretFinder, LockFilesAreSkippedWhatever) {
    for (const char* lock : {"package-lock.json", "sub/Cargo.lock", "poetry.lock"})
        EXPECT_TRUE(scan_line(lock, "\"t\": \"" + kFakeGithubToken + "\"").empty()) << lock;
}

TEST(SecretFinder, LongLineSnippetIsCutAfterMasking) {
    std::string line = "x = \"" + kFakeGithubToken + "\" # " + std::string(120, 'y');
    auto f = scan_line("a.py", line);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].snippet->size(), 90u);
    EXPECT_TRUE(f[0].snippet->ends_with("..."));
    EXPECT_EQ(f[0].snippet->find("ghp_"), std::string::npos);
}

// What committing the named paths would record, before and after the first
// commit: the staged text only (not the working tree's), deletions and other
// paths left aside.
TEST(StagedSecretFindings, ReadTheStagedChangeOfTheNamedPaths) {
    testing::TempRepo repo;
    repo.stage("config.py", "TOKEN = \"" + kFakeGithubToken + "\"\n");
    repo.stage("other.py", "KEY = \"" + kFakeGithubToken + "\"\n");
    auto first = staged_secret_findings(repo.root(), {"config.py"});
    ASSERT_TRUE(first) << first.error().report();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].file, "config.py");
    EXPECT_EQ((*first)[0].snippet, "TOKEN = \"[GITHUB_TOKEN_REDACTED]\"");

    repo.commit_all();
    repo.stage("config.py", "TOKEN = None\n");
    repo.write("config.py", "TOKEN = \"" + kFakeGithubToken + "\"  # not staged\n");
    repo.git({"rm", "-q", "--cached", "other.py"});
    auto later = staged_secret_findings(repo.root(), {"config.py", "other.py"});
    ASSERT_TRUE(later) << later.error().report();
    EXPECT_TRUE(later->empty()) << (*later)[0].file;

    testing::TempRepo plain(false);
    EXPECT_FALSE(staged_secret_findings(plain.root(), {"a.py"}));
}

TEST(StringLiteralValue, Forms) {
    EXPECT_EQ(string_literal_value(" 'abc' "), "abc");
    EXPECT_EQ(string_literal_value("`abc`.into()"), "abc");
    EXPECT_EQ(string_literal_value("Secret::new(\"abc\")"), "abc");
    EXPECT_EQ(string_literal_value("os.getenv(\"abc\")"), std::nullopt);
    EXPECT_EQ(string_literal_value("f(x)"), std::nullopt);
    EXPECT_EQ(string_literal_value("\"a'"), std::nullopt);
}

TEST(HasCodeExtension, Table) {
    EXPECT_TRUE(has_code_extension("src/A.RS"));
    EXPECT_TRUE(has_code_extension("x.swift"));
    EXPECT_FALSE(has_code_extension(".rs"));
    EXPECT_FALSE(has_code_extension("conf/.env"));
    EXPECT_FALSE(has_code_extension("a.yaml"));
    EXPECT_FALSE(has_code_extension("Makefile"));
}

TEST(TruncateSnippet, CountsCharactersNotBytes) {
    EXPECT_EQ(truncate_snippet(std::string(90, 'a')), std::string(90, 'a'));
    EXPECT_EQ(truncate_snippet(std::string(100, 'a')), std::string(87, 'a') + "...");
    std::string wide;
    for (int i = 0; i < 95; ++i) wide += "é";
    std::string cut;
    for (int i = 0; i < 87; ++i) cut += "é";
    EXPECT_EQ(truncate_snippet(wide), cut + "...");
}

}  // namespace
}  // namespace brenwick::guard
