// send_email: a webhook when one is configured, else SMTP through a short
// Python script when credentials are configured, else a file in the local
// outbox. The body is redacted before it goes anywhere; credentials travel
// only in the mail script's environment; STARTTLS verifies the server's
// certificate and name; outbox files are private and never overwrite each
// other.
#include <fmt/format.h>

#include <chrono>

#include "dispatcher/arms.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "tools/fallback.hpp"
#include "tools/url_gate.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A deployment setting: the submission host used when none is configured.
constexpr std::string_view kDefaultSmtpHost = "smtp.gmail.com";
// Kept as text because it travels in an environment variable; the mail script converts it to a
// number.
constexpr std::string_view kDefaultSmtpPort = "587";
constexpr unsigned kWebhookTimeout = 20;
// Longer than the script's own 20-second socket timeout, so a single stalled step can still be
// reported by the script before the deadline. That timeout applies per socket operation, so
// several slow steps together can reach this limit. The timeout text in send_email_arm spells out
// 25s and must change with it.
constexpr auto kMailScriptTimeout = 25s;
constexpr std::size_t kStemChars = 64;

// Takes recipient, subject and body as arguments and the account from the environment. A caught
// failure is printed on stdout with exit code 1; one raised before the try, such as a port that is
// not a number, leaves a traceback on stderr. The second ehlo is needed because the server's
// capabilities must be asked for again once TLS is up.
constexpr std::string_view kMailScript = R"PY(import os, sys, smtplib, ssl
from email.mime.text import MIMEText
to, subject, body = sys.argv[1], sys.argv[2], sys.argv[3]
env = os.environ
user, password = env["BRENWICK_SMTP_USER"], env["BRENWICK_SMTP_PASS"]
host, port = env["BRENWICK_SMTP_HOST"], int(env["BRENWICK_SMTP_PORT"])
try:
    msg = MIMEText(body, "plain", "utf-8")
    msg["Subject"] = subject
    msg["From"] = user
    msg["To"] = to
    with smtplib.SMTP(host, port, timeout=20) as server:
        server.ehlo()
        server.starttls(context=ssl.create_default_context())
        server.ehlo()
        server.login(user, password)
        server.sendmail(user, [to], msg.as_string())
    print("SUCCESS")
except Exception as exc:
    print("FAILED: " + str(exc))
    sys.exit(1)
)PY";

// The first variable that is set (even to an empty value) and valid text.
std::optional<std::string> first_set(std::initializer_list<const char*> names) {
    // An empty value ends the search, so setting BRENWICK_SMTP_USER to "" hides SMTP_USER. A value
    // that is not valid UTF-8 is passed over for the next name.
    for (const char* n : names)
        if (auto v = env::get(n); v && utf8::is_valid(*v)) return v;
    return std::nullopt;
}

// Covers the C0 range, DEL and the C1 range, decoded as code points rather than bytes, so
// continuation bytes of ordinary letters do not count. Tabs and line breaks are included; a line
// break in a subject would begin a new header line in the outbox text.
bool has_control_char(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = utf8::decode(s, pos);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

// Makes a file name part from the recipient: "@" becomes "_at_" and other bytes outside ASCII
// letters, digits, '.', '_' and '-' become '_'. "../x y" first becomes ".._x_y", then "_x_y" once
// the outer dots are cut. Different recipients can share a stem.
std::string recipient_stem(std::string_view to) {
    std::string stem = text::replace_all(std::string(to), "@", "_at_");
    for (char& c : stem) {
        unsigned char u = static_cast<unsigned char>(c);
        bool keep = (u < 0x80 && std::isalnum(u)) || c == '.' || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    // Every byte is ASCII by now, so the cut cannot split a character. Dots are trimmed
    // afterwards, which also removes one left at the end by the cut.
    if (stem.size() > kStemChars) stem.resize(kStemChars);
    std::size_t a = stem.find_first_not_of('.');
    // Reached when the recipient is empty or nothing but dots.
    if (a == std::string::npos) return "recipient";
    stem = stem.substr(a, stem.find_last_not_of('.') - a + 1);
    return stem.empty() ? "recipient" : stem;
}

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 yields 0 instead of wrapping to a huge unsigned number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Reports failure in the returned text, starting with "error:", so the caller passes the result on
// without checking it.
std::string spool(std::string_view to, std::string_view subject, std::string_view body) {
    stdfs::path home = env::get_nonblank("HOME").value_or(".");
    stdfs::path outbox = home / ".brenwick" / "outbox";
    if (auto made = fs::create_dirs(outbox, 0700); !made)
        return fmt::format("error: could not create the email outbox {}: {}", outbox.string(), made.error().message());
    // Read once, so the file name and the Date line carry the same time.
    const std::uint64_t now = unix_seconds();
    const std::string stem = recipient_stem(to);
    stdfs::path file = outbox / fmt::format("email_{}_{}.txt", now, stem);
    // Handles names already taken, as when one recipient gets two mails in the same second:
    // email_100_x.txt is followed by email_100_x_1.txt.
    for (int n = 1; stdfs::exists(file); ++n) file = outbox / fmt::format("email_{}_{}_{}.txt", now, stem, n);
    std::string content = fmt::format("To: {}\nSubject: {}\nDate: {}\n\n{}\n", to, subject, now, body);
    if (auto written = fs::atomic_write(file, content, fs::kPrivateMode); !written)
        return fmt::format("error: could not write the email outbox file {}: {}", file.string(),
                           written.error().message());
    return fmt::format(
        "Email spooled to '{}' for recipient '{}' with subject '{}'. (To dispatch live, set BRENWICK_WEBHOOK_URL or "
        "BRENWICK_SMTP_USER & BRENWICK_SMTP_PASS in environment)",
        file.string(), to, subject);
}

}  // namespace

// Refusals and the dry run return before any setting is read. After that the first usable route
// decides, and only a webhook request that did not succeed moves on to the next one.
ArmOutput send_email_arm(const ArmInput& in) {
    const std::string to(utf8::trim(json::string_member(in.args, "to").value_or("")));
    const std::string subject(utf8::trim(json::string_member(in.args, "subject").value_or("")));
    // Redacted here because the dispatcher's output step sees only the returned text, not the body
    // that is sent or stored.
    const std::string body = quillstrip::redacted(utf8::trim(json::string_member(in.args, "body").value_or("")));
    // Checked before the dry-run exit, so a preview shows the same refusal as a real call.
    if (has_control_char(to) || has_control_char(subject))
        return ArmOutput::final(
            "Security Block: Header injection / control characters in email 'to' or 'subject' rejected.");
    if (in.ctx.dry_run)
        return ArmOutput::final(fmt::format(
            "[DRY-RUN] send_email to '{}' (subject: '{}') was skipped because dry-run mode is enabled.", to, subject));

    if (auto hook = first_set({"BRENWICK_WEBHOOK_URL", "ALERT_WEBHOOK_URL"}); hook && !utf8::trim(*hook).empty()) {
        // Unlike a failed request, a refusal here or by the URL check ends the call; the mail does
        // not go on to SMTP or the outbox.
        if (tools::is_air_gapped_mode()) return ArmOutput::final(std::string(tools::kAirGappedWebhook));
        if (auto gate = tools::validate_outbound_url(*hook); !gate.allowed)
            return ArmOutput::final(gate.host_or_message);
        json::Json payload = {{"body", body}, {"source", "Brenwick-Agent"}, {"subject", subject}, {"to", to}};
        http::HttpClient client = tools::build_http_client(kWebhookTimeout);
        http::RequestOptions options;
        options.vet_address = tools::vet_connect_address;
        auto reply = client.request("POST", *hook, {{"Content-Type", "application/json"}}, json::dump(payload),
                                    in.ctx.stop, options);
        if (reply && reply->status >= 200 && reply->status < 300)
            return ArmOutput::final(
                fmt::format("Alert successfully dispatched to webhook for '{}' with subject: '{}'", to, subject));
        // Any other outcome falls through to SMTP or the outbox.
    }

    // Each setting is looked up on its own, so the user may come from SMTP_USER while the password
    // comes from GMAIL_APP_PASSWORD.
    const std::string user = first_set({"BRENWICK_SMTP_USER", "SMTP_USER", "GMAIL_USER"}).value_or("");
    const std::string pass = first_set({"BRENWICK_SMTP_PASS", "SMTP_PASS", "GMAIL_APP_PASSWORD"}).value_or("");
    const std::string host = first_set({"BRENWICK_SMTP_HOST", "SMTP_HOST"}).value_or(std::string(kDefaultSmtpHost));
    const std::string port = first_set({"BRENWICK_SMTP_PORT", "SMTP_PORT"}).value_or(std::string(kDefaultSmtpPort));
    // Comes before the air-gap check because spooling needs no network: without credentials, an
    // air-gapped session still gets its mail into the outbox.
    if (user.empty() || pass.empty()) return ArmOutput::normal(spool(to, subject, body));
    if (tools::is_air_gapped_mode()) return ArmOutput::final(std::string(tools::kAirGappedSmtp));

    platform::LinkedStopSource both(in.ctx.stop, platform::CtrlC::token());
    Result<platform::CaptureResult> run = fail("no Python interpreter was tried");
    // The second interpreter is tried only when the first gave no result at all. A script that ran
    // and failed counts as a result, so a failed delivery is not attempted again.
    for (const char* interpreter : {"python", "python3"}) {
        platform::SpawnOptions spawn;
        // -I: the script ignores PYTHON* variables and the user's site folder.
        spawn.argv = {interpreter, "-I", "-c", std::string(kMailScript), to, subject, body};
        // The script reads exactly these four names, whichever variable supplied each value.
        spawn.env = {{"BRENWICK_SMTP_USER", user},
                     {"BRENWICK_SMTP_PASS", pass},
                     {"BRENWICK_SMTP_HOST", host},
                     {"BRENWICK_SMTP_PORT", port}};
        spawn.std_in = platform::Stdio::null();
        platform::CaptureOptions capture;
        // Set inside the loop, so each interpreter gets the full time limit.
        capture.deadline = platform::deadline_after(kMailScriptTimeout);
        capture.stop = both.token();
        capture.max_bytes = 1u << 20;
        run = platform::run_capture(std::move(spawn), capture);
        if (run) break;
    }
    if (!run) return ArmOutput::normal(fmt::format("Error executing mail dispatcher: {}", run.error().message()));
    if (run->timed_out || run->cancelled)
        return ArmOutput::normal("Error executing mail dispatcher: SMTP dispatch timed out after 25s");
    // Both streams are joined because caught errors arrive on stdout and tracebacks on stderr.
    // Returning them as normal text sends the mail server's words through redaction and the output
    // cap.
    if (run->exit_code != 0)
        return ArmOutput::normal(fmt::format("SMTP delivery failed: {}{}", utf8::lossy(run->stdout_text),
                                             utf8::lossy(run->stderr_text)));
    // Exit code 0 means the submission server accepted the message, not that it reached the
    // recipient.
    return ArmOutput::normal(fmt::format("Email successfully dispatched to '{}' with subject: '{}'", to, subject));
}

}  // namespace brenwick::dispatcher
