# A real SMTP submission server for the send_email tests: STARTTLS with the
# given certificate, AUTH required after TLS, one accepted user. Each message
# is written to the output file; "READY <port>" is printed once listening.
# Usage: smtp_server.py CERT KEY USER PASSWORD OUT_FILE PORT
import asyncio
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

cert, key, user, password, out_path, port = sys.argv[1:7]


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out_path, "ab") as f:
            f.write(b"FROM " + envelope.mail_from.encode() + b"\n")
            f.write(b"TO " + ",".join(envelope.rcpt_tos).encode() + b"\n")
            f.write(envelope.content + b"\n")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
        auth_data.password.decode() == password
    return AuthResult(success=ok)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
controller = Controller(Handler(), hostname="127.0.0.1", port=int(port), tls_context=context, require_starttls=True,
                        authenticator=authenticator, auth_require_tls=True)
controller.start()
print("READY", port, flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()
