# A real SMTP submission server for the send_email tests: STARTTLS with the
# given certificate, AUTH required after TLS, one accepted user. Each message
# is written to the output file; "READY <port>" is printed once listening.
# The server binds a port of the system's choosing itself, so no other
# process can take it between a look-up and the bind.
# Usage: smtp_server.py CERT KEY USER PASSWORD OUT_FILE
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

cert, key, user, password, out_path = sys.argv[1:6]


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


class BoundController(Controller):
    """Serves on a socket that is already bound and listening."""

    def __init__(self, sock, *args, **kwargs):
        self._sock = sock
        super().__init__(*args, port=sock.getsockname()[1], **kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock, ssl=self.ssl_context)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen()
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
controller = BoundController(listener, Handler(), hostname="127.0.0.1", tls_context=context, require_starttls=True,
                             authenticator=authenticator, auth_require_tls=True)
controller.start()
print("READY", controller.port, flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()
