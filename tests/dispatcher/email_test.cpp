// send_email against a real SMTP server (aiosmtpd) speaking STARTTLS with a
// certificate from a throw-away CA, plus the outbox spool and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "dispatcher/fixture.hpp"
#include "platform/process.hpp"
#include "support/interpreters.hpp"
#include "support/private_network/private_network.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// Drives the send_email tool through its possible outcomes: refusal, dry-run notice, spooling to a
// file, and delivery to a local SMTP server. The tool is steered by environment variables, so each
// test first clears the ones listed here through a guard object, then sets just those its case
// needs. The delivery test starts a Python server as a child process, learns its port from the
// child's first output line and reads what arrived from a file the server was told to write. The
// environment belongs to the whole process, so these tests must not run at the same time in one
// process.
const char* kEmailVars[] = {"BRENWICK_WEBHOOK_URL", "ALERT_WEBHOOK_URL", "BRENWICK_SMTP_USER", "SMTP_USER",
                            "GMAIL_USER",           "BRENWICK_SMTP_PASS", "SMTP_PASS", "GMAIL_APP_PASSWORD",
                            "BRENWICK_SMTP_HOST",   "SMTP_HOST",          "BRENWICK_SMTP_PORT", "SMTP_PORT",
                            "SSL_CERT_FILE",        "HOME",               "BRENWICK_OFFLINE"};

// Saves and restores the variables the tool reads; HOME points into the workspace.
class EmailEnv {
public:
    // Clearing comes first so that settings of the machine running the test cannot choose a
    // delivery route. HOME is set after the loop because the loop clears it too.
    explicit EmailEnv(const Workspace& ws) {
        for (const char* v : kEmailVars) {
            if (const char* old = std::getenv(v)) saved_[v] = old;
            ::unsetenv(v);
        }
        ::setenv("HOME", ws.path("home").c_str(), 1);
    }
    // Removes the listed variables before restoring, since a test may have set one that was absent
    // at the start and therefore has no saved value.
    ~EmailEnv() {
        for (const char* v : kEmailVars) ::unsetenv(v);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    // Holds only variables that existed; one that was set but empty is kept as an empty string,
    // which differs from being unset.
    std::map<std::string, std::string> saved_;
};

std::string send(const Harness& h, const std::string& to, const std::string& subject, const std::string& body) {
    return h.run("send_email", args({{"to", to}, {"subject", subject}, {"body", body}}));
}

TEST(SendEmail, RefusalsComeFirst) {
    Harness h;
    EmailEnv env(h.ws);
    // The line break sits inside the subject, where it would start a second mail header.
    EXPECT_EQ(send(h, "a@b.c", "hi\nBcc: x@y.z", "b"),
              "Security Block: Header injection / control characters in email 'to' or 'subject' rejected.");
    EXPECT_EQ(h.run("send_email", args({{"to", "a@b.c"}, {"subject", "s"}})),
              "error: Schema violation in tool 'send_email': missing required property 'body'");
    h.ctx.dry_run = true;
    // A line break at the very end is trimmed instead of refused: "hi\n" is reported as 'hi'.
    EXPECT_EQ(send(h, "a@b.c", "hi\n", "b"),
              "[DRY-RUN] send_email to 'a@b.c' (subject: 'hi') was skipped because dry-run mode is enabled.");
    h.ctx.dry_run = false;
    ::setenv("BRENWICK_WEBHOOK_URL", "https://hooks.example.com/x", 1);
    ::setenv("BRENWICK_OFFLINE", "1", 1);
    // With a webhook set, offline mode answers before any request is made.
    EXPECT_EQ(send(h, "a@b.c", "s", "b"),
              "Air-Gapped Privacy Boundary: send_email webhook dispatch is disabled in air-gapped/offline mode. "
              "Network access blocked.");
    ::unsetenv("BRENWICK_OFFLINE");
    ::setenv("BRENWICK_WEBHOOK_URL", "http://127.0.0.1:9/hook", 1);
    EXPECT_TRUE(send(h, "a@b.c", "s", "b").starts_with("Security Gate: "));
}

TEST(SendEmail, SpoolsPrivatelyWithoutCollisions) {
    Harness h;
    EmailEnv env(h.ws);
    // An empty first variable wins over a later one that holds a user.
    ::setenv("BRENWICK_SMTP_USER", "", 1);
    ::setenv("SMTP_USER", "someone", 1);
    ::setenv("SMTP_PASS", "pw", 1);
    ::setenv("BRENWICK_WEBHOOK_URL", "  ", 1);
    ::setenv("ALERT_WEBHOOK_URL", "https://hooks.example.com/x", 1);
    // Forty characters in the shape of an access token, so the masking has something to recognise
    // in the body.
    const std::string secret = "ghp_" + std::string(36, 'E');
    std::string first = send(h, "ops+alerts@example.com", "Disk", "token " + secret);
    // Same recipient and subject straight after the first, so a file name built from those and a
    // coarse clock alone would collide.
    std::string second = send(h, "ops+alerts@example.com", "Disk", "again");
    ASSERT_TRUE(first.starts_with("Email spooled to '")) << first;
    // "Email spooled to '" is 18 characters long, so the path starts at index 18 and its length is
    // the index of the closing quote less 18.
    std::string path1 = first.substr(18, first.find('\'', 18) - 18);
    std::string path2 = second.substr(18, second.find('\'', 18) - 18);
    EXPECT_NE(path1, path2);
    EXPECT_TRUE(text::contains(path1, "/home/.brenwick/outbox/email_")) << path1;
    EXPECT_TRUE(text::contains(path1, "_ops_alerts_at_example.com")) << path1;
    struct stat st{};
    ASSERT_EQ(::stat(path1.c_str(), &st), 0);
    // The spool holds mail text, so only the owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto content = fs::read_regular_file(path1, 1 << 20);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->starts_with("To: ops+alerts@example.com\nSubject: Disk\nDate: ")) << *content;
    EXPECT_EQ(content->find(secret), std::string::npos) << *content;
    EXPECT_TRUE(first.ends_with("with subject 'Disk'. (To dispatch live, set BRENWICK_WEBHOOK_URL or "
                                "BRENWICK_SMTP_USER & BRENWICK_SMTP_PASS in environment)"));
}

// The real server, listening on a port of the loopback address that it chose.
class SmtpServer {
public:
    // Makes the certificates, starts the server and waits for its ready line. Any failure leaves
    // ok() false instead of failing the test, so the caller must check it before using the port.
    SmtpServer(const Workspace& ws, const std::string& user, const std::string& password) : out_(ws.path("mail.out")) {
        ok_ = brenwick::testing::make_test_tls(ws.root(), {"localhost"});
        if (!ok_) return;
        platform::SpawnOptions spawn;
        spawn.argv = {::brenwick::testing::kSystemPython,
                      std::string(BRENWICK_SOURCE_DIR) + "/tests/dispatcher/drivers/smtp_server.py",
                      ws.path("server.pem").string(), ws.path("server.key").string(), user, password, out_.string()};
        spawn.std_in = platform::Stdio::pipe();
        spawn.std_out = platform::Stdio::pipe();
        spawn.std_err = platform::Stdio::null();
        auto child = platform::spawn(spawn);
        if (!child) {
            ok_ = false;
            return;
        }
        child_ = std::move(*child);
        // "READY <port>": the server chose its port and listens on it.
        std::string line;
        // The line may arrive in pieces, so reading goes on until a line break shows up. An error,
        // the end of the output or a timeout ends the loop, and the prefix check below then judges
        // what was read.
        while (line.find('\n') == std::string::npos) {
            auto r = platform::read_some(child_.stdout_pipe().get(), line, 256,
                                         {platform::deadline_after(::brenwick::testing::kWaitLimit), {}});
            if (!r || r->eof || r->timed_out) break;
        }
        ok_ = line.starts_with("READY ");
        // The number follows the six characters of "READY ". atoi stops at the line break and
        // gives 0 for text that is no number, which the next line turns into a failure.
        if (ok_) port_ = std::atoi(line.c_str() + 6);
        ok_ = ok_ && port_ > 0;
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // An output file that cannot be read counts as no mail, so the test can ask before the server
    // has written anything.
    std::string received() const {
        auto r = fs::read_regular_file(out_, 1 << 20);
        return r ? *r : "";
    }

private:
    std::filesystem::path out_;
    platform::Child child_;  // killed with its tree when the test ends
    int port_ = 0;
    bool ok_ = false;
};

TEST(SendEmail, DeliversOverVerifiedStarttls) {
    Harness h;
    EmailEnv env(h.ws);
    // Declared after the harness and the environment guard, so it is destroyed first and the child
    // is gone before the workspace it uses.
    SmtpServer server(h.ws, "alerts@example.com", "s3cret-pass");
    if (!server.ok()) GTEST_SKIP() << "the SMTP test server (python3-aiosmtpd) could not start";
    ::setenv("BRENWICK_SMTP_USER", "alerts@example.com", 1);
    ::setenv("BRENWICK_SMTP_PASS", "s3cret-pass", 1);
    ::setenv("BRENWICK_SMTP_HOST", "localhost", 1);
    ::setenv("BRENWICK_SMTP_PORT", std::to_string(server.port()).c_str(), 1);

    // Without the test CA the certificate does not verify and nothing is sent.
    std::string refused = send(h, "oncall@example.com", "Disk full", "disk at 99%");
    EXPECT_TRUE(refused.starts_with("SMTP delivery failed: FAILED: ")) << refused;
    EXPECT_TRUE(text::contains(refused, "CERTIFICATE_VERIFY_FAILED")) << refused;
    // The error text comes back to the caller, so the password must not appear in it.
    EXPECT_EQ(refused.find("s3cret-pass"), std::string::npos);
    // The refusal alone would not prove that the mail stayed here; the server's own record does.
    EXPECT_EQ(server.received(), "");

    ::setenv("SSL_CERT_FILE", h.ws.path("ca.pem").c_str(), 1);
    EXPECT_EQ(send(h, "oncall@example.com", "Disk full", "disk at 99%"),
              "Email successfully dispatched to 'oncall@example.com' with subject: 'Disk full'");
    std::string mail = server.received();
    EXPECT_TRUE(text::contains(mail, "FROM alerts@example.com\nTO oncall@example.com\n")) << mail;
    EXPECT_TRUE(text::contains(mail, "Subject: Disk full")) << mail;

    ::setenv("BRENWICK_SMTP_PORT", "not-a-port", 1);
    std::string bad_port = send(h, "oncall@example.com", "Disk full", "x");
    EXPECT_TRUE(bad_port.starts_with("SMTP delivery failed: ")) << bad_port;
    // The port text reaches the conversion unchecked by the test's own code, and the error's type
    // name is kept in the answer.
    EXPECT_TRUE(text::contains(bad_port, "ValueError")) << bad_port;

    ::setenv("BRENWICK_OFFLINE", "true", 1);
    // The port is still invalid here, so this answer also shows that the offline check comes
    // before the port is read. "true" switches it on just as "1" does above.
    EXPECT_EQ(send(h, "oncall@example.com", "Disk full", "x"),
              "Air-Gapped Privacy Boundary: send_email external SMTP dispatch is disabled in air-gapped/offline mode. "
              "Network access blocked.");
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
