# pyftpdlib server for the tests: one account, one root folder, loopback only.
# Reads its settings from the environment so the password never shows in a process list.
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import MultiprocessFTPServer

authorizer = DummyAuthorizer()
authorizer.add_user(os.environ["FTP_USER"], os.environ["FTP_PASSWORD"], os.environ["FTP_ROOT"],
                    perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.permit_foreign_addresses = False
# FTP_RATE (bytes a second sent to a client) slows downloads down, so a test can act mid-transfer.
if os.environ.get("FTP_RATE"):
    ThrottledDTPHandler.write_limit = int(os.environ["FTP_RATE"])
    handler.dtp_handler = ThrottledDTPHandler
# FTP_NO_MDTM: a server that gives no file times, as some do.
if os.environ.get("FTP_NO_MDTM"):
    handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items() if k != "MDTM"}
logging.basicConfig(level=logging.WARNING)
# One process per session: the tests run many sessions at once, and in one process a
# session that waits (a refused login) or races (a short upload) held up or lost others.
server = MultiprocessFTPServer(("127.0.0.1", int(os.environ["FTP_PORT"])), handler)
server.serve_forever()
