#include "session_store/redact_secrets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quillstrip/redact.hpp"
#include "session_store/temp_dir.hpp"

namespace brenwick {
namespace {

using testing::ScopedEnv;

// Fake credentials are assembled at run time; the texts under test still have
// each credential's real shape.
std::string body(size_t n, const char* alphabet = "Ab1Cd2Ef3Gh4Jk5Mn6Pq7") {
    std::string s, a(alphabet);
    for (size_t i = 0; i < n; ++i) s.push_back(a[i % a.size()]);
    return s;
}
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(RedactSecrets, StoredTagsOnRealFormatSecrets) {
    const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA" + body(50) + "\n" + body(70) +
                            "\n-----END OPENSSH PRIVATE KEY-----";
    const Case cases[] = {
        {"stripe-form project key", cat({"key ", "sk", "-proj-", body(40)}), "key [API_KEY_REDACTED]"},
        {"openai key", cat({"sk", "-", body(32)}), "[API_KEY_REDACTED]"},
        {"groq key", cat({"gs", "k_", body(40)}), "[API_KEY_REDACTED]"},
        {"google key", cat({"AI", "za", body(35)}), "[API_KEY_REDACTED]"},
        {"aws key id", cat({"AK", "IA", body(16, "QWERTYUIOPASDFGH")}), "[API_KEY_REDACTED]"},
        {"hugging face", cat({"hf", "_", body(34)}), "[TOKEN_REDACTED]"},
        {"github user-to-server", cat({"gh", "u_", body(36)}), "[TOKEN_REDACTED]"},
        {"github classic", cat({"gh", "p_", body(36)}), "[TOKEN_REDACTED]"},
        {"own access token", cat({"zv", "l_pat_", body(20)}), "[TOKEN_REDACTED]"},
        {"lower-case bearer", cat({"curl -H 'x: bearer ", body(24), "'"}), "curl -H 'x: Bearer [TOKEN_REDACTED]'"},
        {"jwt", cat({"ey", "JhbGciOiJSUzI1NiJ9.", "eyJzdWIiOiJ4In0.", "c2lnbmF0dXJl"}), "[JWT_REDACTED]"},
        {"pem survives folding", "k:\n" + pem + "\nend", "k:\n[PRIVATE_KEY_REDACTED]\nend"},
        {"key value keeps quotes", R"(config = {"api_key": "abc123xyz"})", R"(config = {"api_key": "[API_KEY_REDACTED]"})"},
        {"connection string", "DATABASE_URL=postgres://app:pw@db.internal:5432/app",
         "DATABASE_URL=[CONNECTION_STRING_REDACTED]"},
        {"authorization header", cat({"Authorization: Bearer ", body(30)}),
         "Authorization: Bearer [TOKEN_REDACTED]"},
        {"security redactor tag folded", cat({"token ", "gl", "pat-", body(24)}), "token [TOKEN_REDACTED]"},
        {"key value", "password=hunter2hunter2", "password=[API_KEY_REDACTED]"},
        {"bare REDACTED folded", "my_pwd=abcdefgh", "my_pwd=[API_KEY_REDACTED]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

TEST(RedactSecrets, NearMissesAndCodeStayIntact) {
    const std::string cases[] = {
        "nothing secret here, just a log line at 12:00",
        cat({"bearer ", body(9)}),                            // nine characters: too short
        cat({"AK", "IA", body(15, "QWERTYUIOP")}),             // 15 after the prefix
        cat({"AK", "IA", body(17, "QWERTYUIOP")}),             // 17 after the prefix
        "password=ab",                                        // two-character value
        "password=[API_KEY_REDACTED]",                        // already a tag
        "tokenizer = load()",                                 // code, not a secret
        "self.tokenizer = tokenizer",
        "token = self.tokenizer.encode(text)",
        "password: string;",
        "author = \"Jane Doe\"",
        "auth_method = oauth_flow()",
        "max_tokens = 4096",
        "def check_password(password: str) -> bool:",
        "if token is None:",
        "auth = path.auth",
        "'Token': \"#cccccc\",",
        "__author__ = \"Jane Doe <jane@example.org>\"",
        "if not token:\n    raise ValueError(\"no token\")",
        "credentials = '{0}:{1}'.format(user, passwd)",
        "self.user, self.password = user, password",
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c), c) << c;
        EXPECT_EQ(quillstrip::redacted(c), c) << c;
    }
}

TEST(RedactSecrets, SensitiveEnvironmentValuesFromEightBytes) {
    ScopedEnv seven("CF_API_KEY", " abcdefg ");
    EXPECT_EQ(redact_secrets("value abcdefg here"), "value abcdefg here");
    ScopedEnv eight("GROQ_API_KEY", "  zyx-9876 ");
    EXPECT_EQ(redact_secrets("a zyx-9876 b zyx-9876"), "a [API_KEY_REDACTED] b [API_KEY_REDACTED]");
    ScopedEnv unset("GROQ_API_KEY", std::nullopt);
    EXPECT_EQ(redact_secrets("a zyx-9876"), "a zyx-9876");
}

TEST(RedactSecrets, NulSeparatedEnvironmentBlock) {
    std::string block = std::string("PATH=/usr/bin") + '\0' + "DB_PASSWORD=s3cr3tvalue" + '\0' + "HOME=/root";
    std::string out = redact_secrets(block);
    EXPECT_EQ(out, std::string("PATH=/usr/bin") + '\0' + "DB_PASSWORD=[API_KEY_REDACTED]" + '\0' + "HOME=/root");
}

TEST(RedactSecrets, SparedValueDoesNotHideTheNextAssignment) {
    // The value after "token=" has the shape of code and is kept, but it must
    // not carry the password that follows it out of sight.
    EXPECT_EQ(redact_secrets("token=abc}password:p@ss!word"), "token=abc}password:[API_KEY_REDACTED]");
    EXPECT_EQ(redact_secrets("cfg = {token=load()};password=hunter2x"),
              "cfg = {token=load()};password=[API_KEY_REDACTED]");
    EXPECT_EQ(quillstrip::redacted("token=abc}password=hunter22x"), "token=abc}password=[REDACTED]");
}

// Pieces each rule of either redactor reacts to (secrets of every format,
// assignments of every quoting, code that must be spared), glued together
// with the bytes that sit between them in real text.
std::vector<std::string> rule_examples() {
    return {
        cat({"sk", "-proj-", body(40)}),
        cat({"sk", "-", body(32)}),
        cat({"sk", "-ant-api03-", body(40)}),
        cat({"gs", "k_", body(40)}),
        cat({"AI", "za", body(35)}),
        cat({"AK", "IA", body(16, "QWERTYUIOPASDFGH")}),
        cat({"hf", "_", body(34)}),
        cat({"gh", "p_", body(36)}),
        cat({"gl", "pat-", body(24)}),
        cat({"np", "m_", body(36)}),
        cat({"sk", "_live_", body(24)}),
        cat({"zv", "l_pat_", body(20)}),
        cat({"xo", "xb-", "1234567890-", body(24)}),
        cat({"bearer ", body(24)}),
        cat({"Authorization: Bearer ", body(30)}),
        cat({"ey", "JhbGciOiJSUzI1NiJ9.", "eyJzdWIiOiJ4In0.", "c2lnbmF0dXJl"}),
        "-----BEGIN RSA PRIVATE KEY-----\n" + body(60) + "\n-----END RSA PRIVATE KEY-----",
        cat({"aws_secret_access_key = ", body(40, "abcXYZ019/+")}),
        "postgres://app:pw1234@db.example.com:5432/app",
        "password=hunter2hunter2",
        "password:p@ss!word",
        "token=abc}",
        "\"api_key\": \"abc123xyz\"",
        "client_secret='s3cr3t value!'",
        "my_pwd=abcdefgh",
        "auth = path.auth",
        "tokenizer = load()",
        "author = \"Jane Doe\"",
        "max_tokens = 4096",
        "token = self.tokenizer.encode(text)",
        "[REDACTED]",
        "[API_KEY_REDACTED]",
        "x",
    };
}

TEST(RedactSecrets, RedactingTwiceEqualsRedactingOnce) {
    const std::vector<std::string> examples = rule_examples();
    const std::string glue[] = {"", " ", "}", "\n", ",", ";", "\"", "'", "=", ":", "(", std::string(1, '\0')};
    uint64_t state = 12345;
    auto next = [&](size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((state >> 33) % n);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const size_t parts = 1 + next(4);
        for (size_t k = 0; k < parts; ++k) {
            text += glue[next(std::size(glue))];
            text += examples[next(examples.size())];
        }
        const std::string once = redact_secrets(text);
        ASSERT_EQ(redact_secrets(once), once) << "input: " << text;
        const std::string masked = quillstrip::redacted(text);
        ASSERT_EQ(quillstrip::redacted(masked), masked) << "input: " << text;
    }
}

}  // namespace
}  // namespace brenwick
