#include <gtest/gtest.h>

#include "guard/scan.hpp"
#include "login/base64.hpp"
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

// Made up in the shapes the guard knows, put together at run time.
const std::string kKeyId = std::string("AKIA") + "Q7R2L5XBN3M4P6TZ";
const std::string kSecret = std::string("q8Lr2Vx7Nk4Tz1Wm6Hc9") + "Bp3Yd5Fs0Gj2Ka7Ue4Rn";
const std::string kPassword = std::string("S3cr3t") + "Passw0rd";

// The forms a secret is written in, each refused with its finding masked,
// beside the everyday lines of the same shapes that stay quiet.
TEST(SecretFinder, FormsOfASecretAreReadAsTheLanguageReadsThem) {
    struct Case {
        std::string path;
        std::vector<std::string> lines;
        std::string message;  // empty: quiet
        std::string hidden;   // never in the snippet
    };
    const std::string b64_key = login::base64_encode("AWS_ACCESS_KEY_ID=" + kKeyId);
    const std::string b64_basic = login::base64_encode("svc:" + kPassword);
    const std::string kAwsKey = "AWS Access Key ID detected in diff";
    const std::string kAwsSecret = "AWS Secret Access Key detected in diff";
    const std::string kLiteral = "Hardcoded secret/credential literal assignment detected";
    const std::string kUrl = "Database/service connection string with credentials detected in diff";
    const std::string kGithub = "GitHub personal/OAuth access token detected in diff";
    const std::vector<Case> cases = {
        // Implicit concatenation, over two lines and on one.
        {"app/settings.py",
         {"aws_secret_access_key = (\"" + kSecret.substr(0, 20) + "\"", "    \"" + kSecret.substr(20) + "\")"},
         kAwsSecret, kSecret.substr(0, 20)},
        {"app/settings.py", {"aws_secret_access_key = \"" + kSecret.substr(0, 20) + "\" \"" + kSecret.substr(20) + "\""},
         kAwsSecret, kSecret.substr(20)},
        {"web/keys.js", {"const id = \"" + kKeyId.substr(0, 8) + "\" + \"" + kKeyId.substr(8) + "\";"}, kAwsKey,
         kKeyId.substr(8)},
        {"src/Cfg.java", {"String secret = \"" + kPassword + "\" + \"Q8\";"}, kLiteral, kPassword},
        // Encoded: base64 one level deep, \u and \x escapes in a literal.
        {"app/keys.py", {"KEY = base64.b64decode(\"" + b64_key + "\")"}, kAwsKey, b64_key},
        {"app/keys.py", {"KEY_ID = \"\\u0041" + kKeyId.substr(1) + "\""}, kAwsKey, kKeyId.substr(1)},
        {"app/keys.js", {"const id = '\\x41" + kKeyId.substr(1) + "';"}, kAwsKey, kKeyId.substr(1)},
        {"conf/app.ini", {"credentials = " + b64_basic}, kLiteral, b64_basic},
        // Lock files: tagged patterns and URL credentials on added lines.
        {"poetry.lock", {"aws_access_key_id = \"" + kKeyId + "\""}, kAwsKey, kKeyId},
        {"web/package-lock.json", {"  \"t\": \"" + kFakeGithubToken + "\""}, kGithub, kFakeGithubToken},
        {"yarn.lock", {"  resolved \"https://ci:" + kPassword + "@npm.corp.internal/a.tgz\""}, kUrl, kPassword},
        // What the shared redactor masks as a quoted literal value.
        {"app/login.py", {"LOGIN = {\"user\": \"svc\", \"pwd\": \"" + kPassword + "\"}"}, kLiteral, kPassword},
        {"app/http.py", {"HEADERS = {\"Authorization\": \"Basic " + b64_basic + "\"}"}, kLiteral, b64_basic},
        // A look-up's literal fallback.
        {"app/cfg.py", {"API_KEY = os.environ.get(\"API_KEY\", \"9f8e7d6c5b4a39281706\")"}, kLiteral,
         "9f8e7d6c5b4a39281706"},
        {"app/cfg.py", {"token = os.getenv(\"TOKEN\") or \"9f8e7d6c5b4a39281706\""}, kLiteral, "9f8e7d6c5b4a39281706"},
        {"web/cfg.js", {"const key = process.env.API_KEY || \"9f8e7d6c5b4a39281706\";"}, kLiteral,
         "9f8e7d6c5b4a39281706"},
        // A password in a URL of any scheme.
        {"app/api.py", {"API_URL = \"https://svc:" + kPassword + "@api.internal.corp/v1\""}, kUrl, kPassword},
        {"deploy/ci.yml", {"  remote: ssh://deploy:" + kPassword + "@git.corp.internal:22/app.git"}, kUrl, kPassword},

        // Quiet: checksums and integrity values, whatever they hold.
        {"web/package-lock.json", {"  \"integrity\": \"sha512-" + kKeyId + "+0Jz/Ab12==\","}, "", ""},
        {"Cargo.lock", {"checksum = \"" + kKeyId + "0123456789abcdef\""}, "", ""},
        {"go.sum", {"golang.org/x/text v0.3.0 h1:" + kKeyId + "/9k=", "golang.org/x/text v0.3.0/go.mod h1:NqM8E="}, "", ""},
        {"poetry.lock", {"files = [{file = \"a.whl\", hash = \"sha256:" + kKeyId + "\"}]"}, "", ""},
        // Quiet: an image, plain text in pieces, URLs without a password or with a placeholder.
        {"app/img.py",
         {"PNG = \"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\""},
         "", ""},
        {"app/msg.py", {"MSG = (\"hello \"", "       \"world, this is fine\")"}, "", ""},
        {"app/api.py", {"API_URL = \"https://svc@api.internal.corp/v1\""}, "", ""},
        {"README.md", {"Clone with https://user:password@example.com/repo.git"}, "", ""},
        {"app/api.py", {"API_URL = f\"https://svc:${TOKEN}@api.internal.corp/v1\""}, "", ""},
        {"docs/setup.md", {"    https://svc:<token>@api.internal.corp/v1"}, "", ""},
        // Quiet: a fallback that is a placeholder, or that no secret name holds.
        {"app/cfg.py", {"API_KEY = os.environ.get(\"K\", \"changeme\")"}, "", ""},
        {"app/cfg.py", {"LEVEL = os.environ.get(\"LOG_LEVEL\", \"warning-or-worse\")"}, "", ""},
        {"app/login.py", {"LOGIN = {\"user\": \"svc\", \"pwd\": \"your_password_here\"}"}, "", ""},
        // Quiet: everyday code around secrets.
        {"app/http.py", {"headers = {\"Authorization\": f\"Bearer {token}\"}"}, "", ""},
        {"app/http.py", {"headers = {\"Authorization\": \"Bearer \" + token}"}, "", ""},
        {"app/cli.py", {"parser.add_argument(\"--token\", help=\"API token for the service\")"}, "", ""},
        {"app/cfg.py", {"token = os.environ.get(\"TOKEN\", \"\")"}, "", ""},
        {"tests/test_cfg.py", {"API_KEY = os.environ.get(\"API_KEY\", \"9f8e7d6c5b4a39281706\")"}, "", ""},
        {"src/log.c", {"fprintf(stderr, \"token: \" \"%s\\n\", name);"}, "", ""},
        {"web/app.js", {"const api = `https://${host}/v1`;"}, "", ""},
        // Quiet: names that hold a secret word and name something else, a
        // literal that is the key a value is looked up or kept under, and a
        // database address without a password.
        {"setup.py", {"    author_email=\"jane.doe@corp.io\","}, "", ""},
        {"app/acl.py", {"authorized_users = \"admins,devs\""}, "", ""},
        {"train.py", {"tokenizer = AutoTokenizer.from_pretrained(\"bert-base-uncased\")"}, "", ""},
        {"app/login.py", {"password = request.form.get(\"password\")"}, "", ""},
        {"app/http.py", {"token = headers.get(\"X-Auth-Token\")"}, "", ""},
        {"src/A.java", {"String token = request.getHeader(\"Authorization\");"}, "", ""},
        {"src/auth.ts", {"const refreshTokenKey = \"refresh_token\";"}, "", ""},
        {"app/cache.py", {"REDIS_URL = \"redis://cache.corp:6379/0\""}, "", ""},
        {"app/db.py", {"DB = \"postgres://app@db.corp/app\""}, "", ""},
        {"docs/setup.md", {"Connect with `postgres://USER:PASSWORD@HOST:5432/DB`."}, "", ""},
        {".env.example", {"DATABASE_URL=postgres://postgres:postgres@localhost:5432/app"}, "", ""},
        {".env.example", {"API_KEY=your-api-key-here"}, "", ""},
        {"app/settings.py", {"AUTH_USER_MODEL = \"accounts.User\""}, "", ""},
        {"app/settings.py", {"OAUTH_CLIENT_ID = \"1234567890-abc.apps.googleusercontent.com\""}, "", ""},
        // ... while the same shapes with a secret in them are refused.
        {"app/db.py", {"REDIS_URL = \"redis://:" + kPassword + "@cache.corp:6379/0\""}, kUrl, kPassword},
        {"app/db.py", {"DB = \"postgres://app:" + kPassword + "@db.corp/app\""}, kUrl, kPassword},
        {"app/acl.py", {"auth_token = \"" + kPassword + "\""}, kLiteral, kPassword},
        {"app/http.py", {"AUTHORIZATION = \"" + kPassword + "\""}, kLiteral, kPassword},
        {"src/main.rs", {"let password = Secret::new(\"password" + kPassword + "\");"}, kLiteral, kPassword},
    };
    for (const auto& c : cases) {
        std::vector<AddedLine> added;
        for (std::size_t i = 0; i < c.lines.size(); ++i) added.push_back({10 + i, c.lines[i]});
        const auto f = find_secret_findings(c.path, added);
        const std::string shown = c.path + " | " + c.lines.front();
        if (c.message.empty()) {
            EXPECT_TRUE(f.empty()) << shown << " -> " << (f.empty() ? "" : f[0].message + " " + *f[0].snippet);
            continue;
        }
        ASSERT_EQ(f.size(), 1u) << shown;
        EXPECT_EQ(f[0].message, c.message) << shown << " -> " << *f[0].snippet;
        EXPECT_EQ(f[0].line, 10u) << shown;
        EXPECT_EQ(f[0].snippet->find(c.hidden), std::string::npos) << shown << " -> " << *f[0].snippet;
    }
}

// The forms the finder missed before, each refused with every secret of the
// line masked whole, beside the everyday lines of the same shapes, both
// through the one finder.
TEST(SecretFinder, ServiceKeysHeadersAndEncodedPasswordsBesideEverydayLines) {
    struct Case {
        std::string path;
        std::string line;
        std::string message;             // empty: quiet
        std::vector<std::string> hidden;  // never in the snippet
    };
    const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string azure_key = b64 + b64.substr(0, 22) + "==";  // 88 characters
    const std::string hex32 = std::string("9f8e7d6c5b4a3928") + "1706f5e4d3c2b1a0";
    const std::string webhook = std::string("https://hooks.slack") + ".com/services/T0AB12CD3/B0EF45GH6/" +
                                "q8Lr2Vx7Nk4Tz1Wm6Hc9Bp3Y";
    const std::string pct = std::string("3GE4dw%") + "fLOyddty*";
    const std::string url_pw = std::string("Zk8%21") + "qPm2vLx9tRw4n";
    const std::string google = std::string("AIza") + "Sy3Lr2Vx7Nk4Tz1Wm6Hc9Bp3Yd5Fs0Gj2K-";
    const std::string k8s = login::base64_encode(std::string("Zk8qPm2") + "vLx9tRw4n");
    const std::string aws_id = kKeyId;
    const std::string aws_secret = kSecret;
    const std::string kLiteral = "Hardcoded secret/credential literal assignment detected";
    const std::string kUrl = "Database/service connection string with credentials detected in diff";
    const std::string kBearer = "Hardcoded Bearer authorization token detected in diff";
    const std::vector<Case> cases = {
        {"app/storage.py",
         "CONN = \"DefaultEndpointsProtocol=https;AccountName=prod;AccountKey=" + azure_key + ";EndpointSuffix=x\"",
         "Azure storage account key detected in diff", {azure_key.substr(0, 40)}},
        {"app/notify.py", "WEBHOOK = \"" + webhook + "\"", "Slack incoming webhook URL detected in diff",
         {"q8Lr2Vx7Nk4Tz1Wm6Hc9Bp3Y"}},
        {"ci/login.sh", "echo \"machine api.corp.internal login svc password Zk8qPm2vLx9tRw4n\" >> ~/.netrc",
         "netrc login password detected in diff", {"Zk8qPm2vLx9tRw4n"}},
        {"app/db.py", "password = \"" + pct + "\"", kLiteral, {pct}},
        {"conf/db.json", "{\"password\": \"" + pct + "\"}", kLiteral, {pct}},
        {"conf/db.toml", "password = \"" + pct + "\"", kLiteral, {pct}},
        {"app/db.py", "CFG = {'password': '" + pct + "'}", kLiteral, {pct}},
        {"app/api.py", "API = \"https://svc:" + url_pw + "@api.internal.corp/v1\"", kUrl, {url_pw}},
        {"app/api.py", "API = \"https://svc:Zk8$qPm2vLx9tRw4n@api.internal.corp/v1\"", kUrl, {"qPm2vLx9tRw4n"}},
        {"app/api.py", "API = \"https://svc:Zk8!qPm2vLx9tRw4n@api.internal.corp/v1\"", kUrl, {"qPm2vLx9tRw4n"}},
        {"app/http.py", "HEADERS = {\"X-API-Key\": \"" + hex32 + "\"}", kLiteral, {hex32}},
        {"app/http.py", "headers[\"Authorization\"] = \"Bearer " + hex32 + "\"", kBearer, {hex32}},
        {"web/http.js", "const h = { Authorization: `Bearer " + hex32 + "` };", kBearer, {hex32}},
        {"app/maps.py", "KEY = \"" + google + "\"", "Google API key detected in diff", {google.substr(4)}},
        {"k8s/db-secret.yaml", "  password: " + k8s, kLiteral, {k8s, k8s.substr(0, 12)}},
        // A notebook's output with an id and its secret: both masked.
        {"nb/aws.ipynb", "    \"text\": \"" + aws_id + " " + aws_secret + "\\n\"", "AWS Access Key ID detected in diff",
         {aws_id, aws_secret}},
        // The edit preview's YAML form: the value masked whole, past its "/".
        {"conf/aws.yaml", "  secret_access_key: " + aws_secret.substr(0, 13) + "/" + aws_secret.substr(13, 7) + "/" +
                              aws_secret.substr(20),
         kLiteral, {aws_secret.substr(14, 6), aws_secret.substr(21)}},

        // Quiet: the key pair AWS publishes for its documentation.
        {"README.md", "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "", {}},
        {"docs/aws.md", "aws_secret_access_key: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}},
        {"tests/fixtures/creds.py",
         "AWS = {\"aws_access_key_id\": \"AKIAIOSFODNN7EXAMPLE\", \"aws_secret_access_key\": "
         "\"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"}",
         "", {}},
        // Quiet: placeholders and look-ups in the same shapes.
        {".github/workflows/ci.yml",
         "      - run: echo \"machine github.com login x password ${{ secrets.GH_TOKEN }}\" > ~/.netrc", "", {}},
        {"web/http.js", "const h = { Authorization: `Bearer ${token}` };", "", {}},
        {"web/http.js", "fetch(u, {headers: {'X-API-Key': apiKey}});", "", {}},
        {"docs/api.md", "curl -H 'Authorization: Bearer YOUR_ACCESS_TOKEN_HERE' https://api.corp/v1", "", {}},
        {"app/fmt.py", "URL = \"https://%s:%s@host.corp/\" % (user, pw)", "", {}},
        {"app/fmt.py", "password = \"%s:%s\" % (user, pw)", "", {}},
        {"app/db.py", "DSN = \"postgres://app:$DB_PASSWORD@db.corp/app\"", "", {}},
        {"conf/app.yaml", "password: ${DB_PASSWORD}", "", {}},
        {"conf/app.yaml", "secret_key_file: /run/secrets/key", "", {}},
        // Quiet: password fields.
        {"templates/login.html", "<input type=\"password\" name=\"password\" placeholder=\"Password\">", "", {}},
        {"app/forms.py", "password = forms.CharField(widget=forms.PasswordInput)", "", {}},
        {"charts/app/templates/secret.yaml", "  password: \"{{ .Values.db.password }}\"", "", {}},
        {"conf/app.json", "{\"user\": \"svc\", \"password\": \"\"}", "", {}},
        {"web/login.ts", "const password = (document.getElementById(\"password\") as HTMLInputElement).value;", "", {}},
        // Quiet: values encrypted, looked up or defaulted elsewhere.
        {"ansible/vars.yml", "db_password: !vault |", "", {}},
        {"cfn/stack.yaml", "      MasterUserPassword: !Ref DbPassword", "", {}},
        {"docker-compose.yml", "      POSTGRES_PASSWORD: postgres", "", {}},
        {"k8s/sealed.yaml", "    password: AgA" + std::string(300, 'Q') + "==", "", {}},
        {"web/id.js", "const auth = `Basic ${btoa(user + ':' + pass)}`;", "", {}},
        {"pkg/user.go", "\tPassword string `json:\"password\"`", "", {}},
        {".github/workflows/ci.yml", "        password: ${{ secrets.REGISTRY_PASSWORD }}", "", {}},
        {"Makefile", "\t@docker login -u $(USER) -p $(REGISTRY_PASSWORD) registry.corp", "", {}},
        {"app/models.py", "password_hash = \"$2b$12$KIXQJxyzabcdefghijklmnopqrstuvwxyz0123456789ABCDE\"", "", {}},
        // ... while a quoted value with a quote of the other kind is read whole.
        {"app/db.py", "password = \"it's " + pct + "\"", kLiteral, {pct}},
        // Quiet: hashes and lock lines.
        {"app/digest.py", "SHA = \"" + std::string(40, 'a') + "\"", "", {}},
        {"web/yarn.lock", "  integrity sha512-" + k8s + "==", "", {}},
        {"app/ids.py", "commit = \"3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a\"", "", {}},
    };
    for (const auto& c : cases) {
        const auto f = find_secret_findings(c.path, {{10, c.line}});
        const std::string shown = c.path + " | " + c.line;
        if (c.message.empty()) {
            EXPECT_TRUE(f.empty()) << shown << " -> " << (f.empty() ? "" : f[0].message + " " + *f[0].snippet);
            continue;
        }
        ASSERT_EQ(f.size(), 1u) << shown;
        EXPECT_EQ(f[0].message, c.message) << shown << " -> " << *f[0].snippet;
        for (const auto& h : c.hidden) EXPECT_EQ(f[0].snippet->find(h), std::string::npos) << shown << " -> " << *f[0].snippet;
    }
}

// A netrc entry written over lines, and the same words in prose.
TEST(SecretFinder, NetrcEntryOverSeveralLines) {
    const std::string pw = std::string("Zk8qPm2") + "vLx9tRw4n";
    auto f = find_secret_findings("deploy/netrc", {{1, "machine api.corp.internal"}, {2, "  login svc"}, {3, "  password " + pw}});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].line, 3u);
    EXPECT_EQ(f[0].message, "netrc login password detected in diff");
    EXPECT_EQ(f[0].snippet, "password [NETRC_PASSWORD_REDACTED]");
    EXPECT_TRUE(find_secret_findings("deploy/netrc", {{1, "machine h"}, {2, "password $NETRC_PASSWORD"}}).empty());
    EXPECT_TRUE(find_secret_findings("docs/faq.md", {{1, "Reset your"}, {2, "password " + pw}}).empty());
}

// The message a commit is made with: a key in it is refused, named by its
// line and masked; everyday messages about secrets pass.
TEST(MessageSecretRefusal, KeysInTheMessageAndEverydayMessages) {
    const auto refused = message_secret_refusal("rotate aws key\n\nAWS_SECRET_ACCESS_KEY=" + kSecret + "\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "the commit message holds 1 secret(s) and nothing was committed (the change is left as it "
                        "was): commit message:3 AWS Secret Access Key detected in diff "
                        "`AWS_SECRET_ACCESS_KEY=[AWS_SECRET_REDACTED]`");
    for (const std::string message :
         {"fix(auth): refresh the token before it expires", "Read the password from the keyring, not from config.py",
          "docs: use AKIAIOSFODNN7EXAMPLE in the README", "api_key=None is handled; token: optional",
          "Bump jsonwebtoken from 8.5.1 to 9.0.0", "brenwick: patch remediation"})
        EXPECT_EQ(message_secret_refusal(message), std::nullopt) << message;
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

// A file git shows as binary: the printable runs its staged blob adds are
// read (a run the old blob had is not new); a real image stays quiet.
TEST(StagedSecretFindings, ReadTheTextABinaryFileAdds) {
    testing::TempRepo repo;
    const std::string old_key = std::string("AKIA") + "ZZZZ2L5XBN3M4P6T";
    repo.stage("blob.bin", std::string("\x01\x02", 2) + "id = \"" + old_key + "\"" + std::string(1, '\0'));
    repo.stage("pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20));
    repo.commit_all();
    repo.stage("blob.bin", std::string("\x01\x02", 2) + "id = \"" + old_key + "\"" + std::string(1, '\0') +
                               "AWS_ACCESS_KEY_ID = \"" + kKeyId + "\"" + std::string(1, '\0'));
    repo.stage("pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02", 20));
    auto found = staged_secret_findings(repo.root(), {});
    ASSERT_TRUE(found) << found.error().report();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].file, "blob.bin");
    EXPECT_EQ((*found)[0].line, std::nullopt);
    EXPECT_EQ((*found)[0].message, "AWS Access Key ID detected in diff");
    EXPECT_EQ((*found)[0].snippet, "AWS_ACCESS_KEY_ID = \"[AWS_KEY_REDACTED]\"");
    auto refusal = staged_secret_refusal(repo.root(), {});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "the change adds 1 secret(s) and was not committed (it is left on disk): blob.bin AWS Access "
                        "Key ID detected in diff `AWS_ACCESS_KEY_ID = \"[AWS_KEY_REDACTED]\"`");
}

// A refused commit puts back the index entries it saved, the names read from
// a folder inside the work tree included: what was staged before stays
// staged, what the commit staged is unstaged, and the files stay on disk.
TEST(SavedIndex, RestoresTheEntriesFromAFolderInsideTheWorkTree) {
    testing::TempRepo repo;
    repo.stage("sub/a.txt", "one\n");
    repo.stage("top.txt", "top\n");
    repo.commit_all();
    repo.stage("sub/a.txt", "two\n");
    const std::string before = repo.git({"diff", "--cached"}).stdout_text;
    const std::filesystem::path sub = repo.root() / "sub";
    const SavedIndex saved = save_index_entries(sub, {"."}, {});
    ASSERT_TRUE(saved.ok);
    repo.write("sub/a.txt", "three\n");
    repo.write("sub/new.txt", "new\n");
    repo.git({"add", "-A"});
    ASSERT_TRUE(restore_index_entries(sub, {"."}, saved, {}).has_value());
    EXPECT_EQ(repo.git({"diff", "--cached"}).stdout_text, before);
    EXPECT_EQ(repo.git({"status", "--porcelain"}).stdout_text, "MM sub/a.txt\n?? sub/new.txt\n");
    EXPECT_FALSE(restore_index_entries(sub, {"."}, SavedIndex{}, {}).has_value()) << "unknown entries are not guessed";
}

TEST(StringLiteralValue, Forms) {
    EXPECT_EQ(string_literal_value(" 'abc' "), "abc");
    EXPECT_EQ(string_literal_value("`abc`.into()"), "abc");
    EXPECT_EQ(string_literal_value("Secret::new(\"abc\")"), "abc");
    EXPECT_EQ(string_literal_value("os.getenv(\"abc\")"), std::nullopt);
    // A look-up by key: the literal names what is looked up.
    EXPECT_EQ(string_literal_value("request.form.get(\"password\")"), std::nullopt);
    EXPECT_EQ(string_literal_value("req.getHeader(\"Authorization\")"), std::nullopt);
    // Several literals are none: `flag.String("password", "", "db password")`.
    EXPECT_EQ(string_literal_value("flag.String(\"password\", \"\", \"db password\")"), std::nullopt);
    EXPECT_EQ(string_literal_value("\"Kq7dPz\" + \"93LmXw\""), std::nullopt);
    EXPECT_EQ(string_literal_value("\"a\\\"b\""), "a\\\"b");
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
