#include "quillstrip/redact.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <vector>

#include "redact_reference.hpp"

using brenwick::quillstrip::CustomPattern;
using brenwick::quillstrip::redact_text;

namespace {

// Fake secrets are assembled at run time so the sources never hold a string
// that a secret scanner would flag, while the text under test has the real
// shape of each credential.
std::string body(size_t n, const char* alphabet = "A1b2C3d4E5f6G7h8J9k0") {
    std::string s;
    std::string a(alphabet);
    for (size_t i = 0; i < n; ++i) s.push_back(a[i % a.size()]);
    return s;
}
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}
std::string nul(std::initializer_list<std::string> parts) {
    std::string s;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) s.push_back('\0');
        s += p;
        first = false;
    }
    return s;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
    size_t count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, MasksSecretsAndSparesNearMisses) {
    const Case& c = GetParam();
    auto out = redact_text(c.input);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.count, c.count);
}

const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA" + body(40) + "\n" + body(64) +
                         "\n-----END RSA PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Tokens, RedactTable,
    ::testing::Values(
        Case{"empty", "", "", 0},
        Case{"plain text untouched", "cargo test -- --nocapture\nall good", "cargo test -- --nocapture\nall good", 0},
        Case{"github classic", cat({"push with ", "gh", "p_", body(36), " now"}), "push with [GITHUB_TOKEN_REDACTED] now", 1},
        Case{"github fine-grained", cat({"gith", "ub_pat_", body(60)}), "[GITHUB_TOKEN_REDACTED]", 1},
        Case{"github user-to-server is not a rule-1 kind", cat({"gh", "u_", body(36)}), cat({"gh", "u_", body(36)}), 0},
        Case{"slack bot", cat({"xo", "xb-", "1234567890-", body(24, "abcdef")}), "[SLACK_TOKEN_REDACTED]", 1},
        Case{"google exactly 35", cat({"key ", "AI", "za", body(35)}), "key [GOOGLE_API_KEY_REDACTED]", 1},
        Case{"google 34 is a near miss", cat({"AI", "za", body(34)}), cat({"AI", "za", body(34)}), 0},
        Case{"anthropic before openai", cat({"sk", "-ant-api03-", body(40)}), "[ANTHROPIC_KEY_REDACTED]", 1},
        Case{"openai project", cat({"sk", "-proj-", body(48)}), "[OPENAI_KEY_REDACTED]", 1},
        Case{"openai too short", cat({"sk", "-", body(19)}), cat({"sk", "-", body(19)}), 0},
        Case{"hugging face", cat({"hf", "_", body(34)}), "[HUGGINGFACE_TOKEN_REDACTED]", 1},
        Case{"npm", cat({"np", "m_", body(36)}), "[NPM_TOKEN_REDACTED]", 1},
        Case{"pypi", cat({"py", "pi-AgEIcHlwaS5vcmc", body(70)}), "[PYPI_TOKEN_REDACTED]", 1},
        Case{"stripe live", cat({"sk", "_live_", body(24)}), "[STRIPE_KEY_REDACTED]", 1},
        Case{"gitlab", cat({"gl", "pat-", body(20)}), "[GITLAB_TOKEN_REDACTED]", 1},
        Case{"sendgrid", cat({"S", "G.", body(22), ".", body(43)}), "[SENDGRID_KEY_REDACTED]", 1},
        Case{"aws key id", cat({"id=", "AK", "IA", body(16, "ABCDEFGHIJKLMNOP")}), "id=[AWS_KEY_REDACTED]", 1},
        Case{"aws key id lower case", cat({"as", "ia", body(16, "abcdef0123")}), "[AWS_KEY_REDACTED]", 1},
        Case{"aws key id 15 chars", cat({"AK", "IA", body(15, "ABCDEFGH")}), cat({"AK", "IA", body(15, "ABCDEFGH")}), 0},
        Case{"aws key id 17 chars", cat({"AK", "IA", body(17, "ABCDEFGH")}), cat({"AK", "IA", body(17, "ABCDEFGH")}), 0},
        Case{"aws secret assignment", cat({"aws_secret_access_key = ", body(40, "abcXYZ019/+")}),
             "aws_secret_access_key = [AWS_SECRET_REDACTED]", 1},
        Case{"jwt", cat({"ey", "JhbGciOiJIUzI1NiJ9.", "eyJzdWIiOiIxIn0.", "sig_abc-123"}), "[JWT_REDACTED]", 1},
        Case{"pem block", "before\n" + kPem + "\nafter", "before\n[PRIVATE_KEY_REDACTED]\nafter", 1},
        Case{"pem public key untouched", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
             "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", 0},
        Case{"bearer header", "Authorization: Bearer abc.def.ghi123", "Authorization: Bearer [REDACTED]", 1},
        Case{"postgres url", "db postgres://app:pw1234@db.example.com:5432/app ok", "db [CONNECTION_STRING_REDACTED] ok",
             1},
        Case{"redis host only", "redis://cache", "redis://cache", 0},
        // A password in a URL of any other scheme; placeholders stay.
        Case{"https url with password", "API_URL = \"https://svc:S3cr3tPw9@api.internal.corp/v1\"",
             "API_URL = \"[CONNECTION_STRING_REDACTED]\"", 1},
        Case{"ssh url with password", "ssh://deploy:S3cr3tPw9@git.corp:22/app.git x", "[CONNECTION_STRING_REDACTED] x", 1},
        Case{"url with user only", "https://svc@api.internal.corp/v1", "https://svc@api.internal.corp/v1", 0},
        Case{"documentation host", "https://user:S3cr3tPw9@example.com/r", "https://user:S3cr3tPw9@example.com/r", 0},
        Case{"field word", "https://user:password@git.corp/r", "https://user:password@git.corp/r", 0},
        Case{"variable", "https://svc:${TOKEN}@api.corp/v1", "https://svc:${TOKEN}@api.corp/v1", 0},
        Case{"percent-encoded password", "https://svc:Zk8%21qPm2vLx9@api.corp/v1", "[CONNECTION_STRING_REDACTED]", 1},
        Case{"printf fields", "https://%s:%s@api.corp/v1", "https://%s:%s@api.corp/v1", 0},
        // Forms whose alphabet ends a token on "-", and the services' own shapes.
        Case{"google ending in a hyphen", cat({"k=\"", "AI", "za", body(34), "-\""}), "k=\"[GOOGLE_API_KEY_REDACTED]\"", 1},
        Case{"slack webhook", cat({"url ", "https://hooks.", "slack.com/services/T0AB12/B0CD34/", body(24), " ok"}),
             "url [SLACK_WEBHOOK_REDACTED] ok", 1},
        Case{"azure account key", cat({"AccountName=a;AccountKey=", body(86), "==;EndpointSuffix=x"}),
             "AccountName=a;AccountKey=[AZURE_STORAGE_KEY_REDACTED];EndpointSuffix=x", 1},
        Case{"netrc entry", "machine h.corp login svc password Zk8qPm2vLx9",
             "machine h.corp login svc password [NETRC_PASSWORD_REDACTED]", 1},
        Case{"netrc variable spared", "machine h.corp login svc password $TOKEN",
             "machine h.corp login svc password $TOKEN", 0},
        Case{"bearer in a template literal", cat({"`Bearer ", body(32), "`"}), "`Bearer [BEARER_TOKEN_REDACTED]`", 1},
        Case{"bearer template word spared", "Authorization: Bearer YOUR_ACCESS_TOKEN",
             "Authorization: Bearer YOUR_ACCESS_TOKEN", 0},
        Case{"aws id and secret on one line", cat({"AK", "IA", body(16, "QWERTYUIOP"), ",", body(40, "ab/+CD12")}),
             "[AWS_KEY_REDACTED],[AWS_SECRET_REDACTED]", 2}));

INSTANTIATE_TEST_SUITE_P(
    Assignments, RedactTable,
    ::testing::Values(
        Case{"bare password", "password=abcd1234", "password=[REDACTED]", 1},
        Case{"author spared", "author=abcd1234", "author=abcd1234", 0},
        Case{"author's fields spared", "author_email=\"jane.doe@corp.io\"", "author_email=\"jane.doe@corp.io\"", 0},
        Case{"look-alike words spared", "authorized_users = 'admins,devs'\ntokenizer_cls = 'WordPieceTok'",
             "authorized_users = 'admins,devs'\ntokenizer_cls = 'WordPieceTok'", 0},
        Case{"authorization stays a secret name", "authorization_value = 'Kq7dPz93LmXw'",
             "authorization_value = '[REDACTED]'", 1},
        Case{"a look-alike beside a secret word", "authorized_token = 'Kq7dPz93LmXw'", "authorized_token = '[REDACTED]'", 1},
        Case{"suffix _type spared", "auth_type=abcd1234", "auth_type=abcd1234", 0},
        Case{"PWD path spared", "PWD=/home/user/project", "PWD=/home/user/project", 0},
        Case{"OLDPWD windows path spared", "OLDPWD=\"C:\\Users\\me\"", "OLDPWD=\"C:\\Users\\me\"", 0},
        Case{"pwd plain word", "pwd=abcdefgh", "pwd=[REDACTED]", 1},
        Case{"quoted url spared", "token: \"https://example.com/callback\"", "token: \"https://example.com/callback\"", 0},
        Case{"quoted url with login", "token: \"https://user:pw@example.com\"", "token: \"[REDACTED]\"", 1},
        Case{"quoted Bearer spared", "token = 'Bearer'", "token = 'Bearer'", 0},
        Case{"auth_method oauth spared", "auth_method=oauth", "auth_method=oauth", 0},
        Case{"quoted json secret", R"({"client_secret": "s3cr3t value!"})", R"({"client_secret": "[REDACTED]"})", 1},
        Case{"earlier rule wins", cat({"api_key=", "sk", "-ant-api03-", body(30)}), "api_key=[ANTHROPIC_KEY_REDACTED]", 1},
        Case{"two secrets counted", "password=abcd1234\ntoken=zyxw9876", "password=[REDACTED]\ntoken=[REDACTED]", 2},
        Case{"framework signing secret", "SECRET_KEY = 'django-insecure-q8v#2m!x7@k3p9z$w4t'",
             "SECRET_KEY = '[REDACTED]'", 1},
        Case{"signing secret base", "secret_key_base: 9f8e7d6c5b4a3f2e1d0c", "secret_key_base: [REDACTED]", 1},
        Case{"other keys spared", "sort_key = 'name'\nprimary_key = 'id'", "sort_key = 'name'\nprimary_key = 'id'", 0},
        // Source code is not a secret: calls, member paths, types and names
        // handed on stay as they are.
        Case{"call spared", "my_token = loader()", "my_token = loader()", 0},
        Case{"method chain spared", "token = self.tokenizer.encode(x)", "token = self.tokenizer.encode(x)", 0},
        Case{"type annotation spared", "password: string;", "password: string;", 0},
        Case{"name handed on", "fetch(token=token)", "fetch(token=token)", 0},
        Case{"env lookup spared", "api_key = os.environ[\"KEY\"]", "api_key = os.environ[\"KEY\"]", 0},
        // Values in every quoting a header or a config file uses, masked whole.
        Case{"base64 value whole", cat({"secret_access_key: ", body(13), "/", body(7), "/", body(18)}),
             "secret_access_key: [REDACTED]", 1},
        Case{"header name with hyphens", cat({"{\"X-API-Key\": \"", body(32), "\"}"}), "{\"X-API-Key\": \"[REDACTED]\"}", 1},
        Case{"subscripted key", "headers[\"X-Auth-Token\"] = \"Zk8qPm2vLx9\"", "headers[\"X-Auth-Token\"] = \"[REDACTED]\"", 1},
        Case{"percent and a letter", "password = \"3GE4dw%fLOy\"", "password = \"[REDACTED]\"", 1}));

INSTANTIATE_TEST_SUITE_P(
    NulSeparated, RedactTable,
    ::testing::Values(
        Case{"nothing to mask keeps bytes", nul({"A=1", "B=2", ""}), nul({"A=1", "B=2", ""}), 0},
        Case{"option value in next field", nul({"prog", "--token=", "abcdefghij"}), nul({"prog", "--token=[REDACTED]"}),
             1},
        Case{"entries stay apart", nul({"NAME=value", "PASSWORD=hunter22x"}), nul({"NAME=value", "PASSWORD=[REDACTED]"}),
             1},
        Case{"token split by NUL", nul({"x", cat({"gh", "p_"}), body(30)}), nul({"x", "[GITHUB_TOKEN_REDACTED]"}), 1},
        Case{"redis host replaced in NUL text", nul({"URL=redis://cache", "HOME=/root"}),
             nul({"URL=[CONNECTION_STRING_REDACTED]", "HOME=/root"}), 1}));

TEST(RedactText, TokenWithNulAfterEveryCharacterIsNotFound) {
    std::string token = cat({"gh", "p_", body(30)});
    std::string spread;
    for (char c : token) {
        spread.push_back(c);
        spread.push_back('\0');
    }
    auto out = redact_text(spread);
    EXPECT_EQ(out.text, spread);
}

TEST(RedactText, CustomPatterns) {
    std::vector<CustomPattern> custom = {
        {"corp-[0-9]{6}", std::nullopt},
        {"(user)=(\\w+)", std::string("${1}=<${2}>")},
        {"([unclosed", std::string("never")},
    };
    auto out = redact_text("id corp-123456 user=alice", custom);
    EXPECT_EQ(out.text, "id [CUSTOM_SECRET_REDACTED] user=<alice>");
    EXPECT_EQ(out.count, 2u);
}

TEST(RedactText, KeepsNonUtf8AndLongTextIntact) {
    std::string text = "\xff\xfe binary \xc3 junk\n";
    std::string big;
    for (int i = 0; i < 2000; ++i) big += text;
    auto out = redact_text(big);
    EXPECT_EQ(out.text, big);
    EXPECT_EQ(out.count, 0u);
}

}  // namespace

namespace {

// The literal prefilter must not hide matches that case-insensitive matching
// finds through the two non-ASCII letters folding to ASCII ones.
TEST(RedactText, CaseInsensitiveRulesSeeFoldedLetters) {
    auto out = redact_text("api_\xE2\x84\xAA" "ey=abcd1234");  // KELVIN SIGN for K
    EXPECT_EQ(out.text, "api_\xE2\x84\xAA" "ey=[REDACTED]");
    EXPECT_EQ(redact_text("pa\xC5\xBF" "sword=abcd1234").text, "pa\xC5\xBF" "sword=[REDACTED]");
}

}  // namespace

namespace {

// Rules search only near their literals: secrets at both ends of a long
// line, on neighbouring lines, a bearer header split over lines and a key
// block far from anything else must all still be found.
TEST(RedactText, FindsSecretsFarApartAndAcrossLines) {
    const std::string filler(200000, 'x');
    const std::string gh = cat({"gh", "p_", body(36)});
    const std::string text = gh + " " + filler + " password=abcd1234\n" + filler + "\nAuthorization:\n  Bearer " +
                             body(30) + "\n" + filler + "\n-----BEGIN RSA PRIVATE KEY-----\n" + filler +
                             "\n-----END RSA PRIVATE KEY-----\n" + gh;
    auto out = redact_text(text);
    EXPECT_EQ(out.count, 5u);
    EXPECT_EQ(out.text, "[GITHUB_TOKEN_REDACTED] " + filler + " password=[REDACTED]\n" + filler +
                            "\nAuthorization: Bearer [REDACTED]\n" + filler + "\n[PRIVATE_KEY_REDACTED]\n" +
                            "[GITHUB_TOKEN_REDACTED]");
}

}  // namespace

namespace {

// The literal prefilter only decides where the rules look, never what they
// find: on texts built from secret shapes, their keywords in every case and
// folding, NUL-separated fields and ordinary log text, at every offset, the
// filtered redactor gives the same bytes and count as every rule searching
// the whole text.
TEST(RedactText, PrefilterAgreesWithSearchingEverywhere) {
    const std::vector<std::string> pieces = {
        cat({"gh", "p_", body(36)}), cat({"gh", "o_", body(20)}), cat({"git", "hub_pat_", body(30)}),
        cat({"xo", "xb-", body(24)}), cat({"AI", "za", body(35)}), cat({"sk", "-ant-", body(24)}),
        cat({"sk", "-", body(20)}), cat({"h", "f_", body(34)}), cat({"np", "m_", body(30)}),
        cat({"sk", "_live_", body(24)}), cat({"gl", "pat-", body(20)}), cat({"S", "G.", body(60, "ab.cd")}),
        cat({"AK", "IA", body(16, "QWERTYUIOP")}), cat({"ak", "ia", body(16, "QWERTYUIOP")}),
        cat({"aws_", "secret_access_key = ", body(40)}), cat({"ey", "J", body(10), ".", body(10), ".", body(8)}),
        "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----",
        cat({"Authorization: Bearer ", body(30)}), cat({"AUTHORIZATION:\n bearer ", body(30)}),
        "postgres://app:pw@db:5432/x", "redis://cache/0", "password=abcd1234", "PASSWORD: \"hunter22\"",
        "token = result", "auth = path.auth", "api_key='k3y-value-99'", "Token: \"#cccccc\"",
        "pa\xC5\xBFsword=abcd1234", "\xC5\xBF" "ecret=zz9988aa", cat({"a\xE2\x84\xAA", "ia", body(16, "QWERTYUIOP")}),
        "to\xE2\x84\xAA" "en=abcdef12", "api_\xE2\x84\xAA" "ey=abcd1234",
        "\xC4\xB0" "nfo pass \xC4\xB1", "secret", "SeCrEt=zz9988aa", "pwd=/home/user", "jwt", "bearer",
        "access_key:", "client_key ", "private_key=", "tok", "en", "pass", "word", "://", "ghp", "_",
        "\n", "\n", " ", " ", "=", ":", "\"", "'", std::string(1, '\0'), "--opt", "NAME=",
        "2024-05-01T12:00:01Z INFO request handled path=/api/items status=200",
        "test result: ok. 412 passed; 0 failed", "\xE2\x9C\x93 ok", "\xFF\xFE",
        cat({"https://hooks.", "slack.com/services/T0AB12/B0CD34/", body(24)}), cat({"AccountKey=", body(86), "=="}),
        cat({"machine h login u password ", body(12)}), cat({"Bearer ", body(32)}), "`", "[AWS_KEY_REDACTED]",
        cat({"AI", "za", body(34), "-"}), body(40, "ab/+CD12"), "X-API-Key: ", "\"]", "%21", "$x",
    };
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 1500; ++round) {
        std::string text(next() % 3, 'y');  // shifts everything to odd and even offsets
        const int count = 1 + static_cast<int>(next() % 12);
        for (int i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        const auto fast = redact_text(text);
        const auto reference = brenwick::quillstrip::detail::redact_text_unfiltered(text);
        ASSERT_EQ(fast.text, reference.text) << "input: " << text;
        ASSERT_EQ(fast.count, reference.count) << "input: " << text;
    }
}

}  // namespace
