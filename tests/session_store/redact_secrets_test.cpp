#include "session_store/redact_secrets.hpp"

#include <gtest/gtest.h>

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
         "Authorization: [API_KEY_REDACTED] [TOKEN_REDACTED]"},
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
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c), c) << c;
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

}  // namespace
}  // namespace brenwick
