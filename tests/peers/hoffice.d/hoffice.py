"""The fake head office: a control server that creates, per test, a head office of its own on its
own loopback port, serving the interim service's document (under a "1.60" path segment only), both
SOAP endpoints and the head-office API's document.

Control (JSON over HTTP, at KESTRUNE_HO_CONTROL):
  POST   /offices                      {"password"?, "page"?} -> {"id", "port", "base"}
  DELETE /offices/<id>
  PUT    /offices/<id>/script/<op>     list of answers, one per call, then the default (201)
  PUT    /offices/<id>/records/<op>    what the Get operations and PRTablesUpdate answer from
  PUT    /offices/<id>/release/<name>  lets the calls held under that name answer, and an office
                                       restarting under that name come up again
  GET    /offices/<id>/log             {"calls": [...], "violations": [...]}

An answer: {"code", "message", "status" (HTTP), "delay" (seconds before answering), "hold" (a
name: the call is logged, then waits until that name is released), "drop" (the office fails while
answering: the connection closes after the answer's headers), "truncate" (half the body), "fault" (its
text; with "faultbytes", repeated to that many bytes), "multiref", "prefixes": "alt", "reorder",
"noresult", "echo" (the request's parameter as the return), "fields" (values put into the answer record), "as" (the answer of that operation), "raw"
(this text is the answer's body), "endless" (a body that never ends), "trickle" (seconds between
the body's bytes), "close" (the office closes the connection once it answered, without saying so),
"stale" (the call finds its kept connection closed: neither logged nor answered), "crash" (the
call is logged, then its connection closes without any answer, as when the service's worker dies
on it), "restart" (a name: once the call is answered so, the office restarts and stays down
until that name is released: it answers every request, documents too, with 503, such a request
logged with "down"; with "closed", its port is closed instead, connects refused, and its kept
connections drop)}. The service documents take the answers scripted under "document" ("raw",
"status", "endless", "trickle").

The offices answer HTTP/1.1 and keep connections open between calls, as a head office's server
does; each logged call names its connection by number.
"""

import json
import os
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soapcodec  # noqa: E402

INTERIM_PATH = "/webservice_interim/SOAP/QFGSS/"
HOAPI_PATH = "/soap/IPOSApi"
NO_DATE = "0000-00-00 00:00:00"


def interim_document(port):
    ns = soapcodec.INTERIM.op_ns
    ops = "".join(
        '<operation name="%s"><soap:operation soapAction="%s#%s" style="rpc"/>'
        '<input><soap:body use="encoded" namespace="%s" '
        'encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>'
        '<output><soap:body use="encoded" namespace="%s" '
        'encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></output></operation>'
        % (op, ns, op, ns, ns) for op in soapcodec.INTERIM.operations)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" '
            'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="%s" '
            'targetNamespace="%s" name="QFGSS">'
            '<portType name="QFGSSPort"/>'
            '<binding name="QFGSSBinding" type="tns:QFGSSPort">'
            '<soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>%s'
            '</binding><service name="QFGSSService"><port name="QFGSSPort" '
            'binding="tns:QFGSSBinding"><soap:address location="http://127.0.0.1:%d%s"/>'
            '</port></service></definitions>' % (ns, ns, ops, port, INTERIM_PATH))


def hoapi_document(port):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" '
            'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" name="IPOSApiservice" '
            'targetNamespace="http://tempuri.org/"><service name="IPOSApiservice">'
            '<port name="IPOSApiPort" binding="IPOSApiBinding">'
            '<soap:address location="http://127.0.0.1:%d%s"/></port></service></definitions>'
            % (port, HOAPI_PATH))


class Office:
    def __init__(self, oid, password, page):
        self.id, self.password, self.page = oid, password, page
        self.lock = threading.Lock()
        self.scripts, self.records, self.calls, self.violations = {}, {}, [], []
        self.holds = {}
        self.connections, self.opened = set(), 0
        # The name a restarting office waits for, and the socket that keeps its port while the
        # port is closed.
        self.restart, self.parked = None, None
        self.stopping = threading.Event()
        office = self

        class Handler(OfficeHandler):
            pass
        Handler.office = office
        self.handler = Handler
        self.serve(ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.port = self.server.server_address[1]

    def serve(self, server):
        server.daemon_threads = True
        self.server = server
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            if self.parked:
                self.parked.close()
        self.drop_connections()

    def drop_connections(self):
        # A kept connection must not outlive its office (a later office may get its port).
        with self.lock:
            for c in list(self.connections):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def go_down(self, name, closed):
        """The office restarts until `name` is released; with `closed`, its port is closed."""
        with self.lock:
            self.holds[name] = threading.Event()
            self.restart = name
        if not closed:
            return
        self.server.shutdown()
        self.server.server_close()
        self.drop_connections()
        # Bound but not listening: a connect is refused, and no other office takes the port.
        parked = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        parked.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        parked.bind(("127.0.0.1", self.port))
        with self.lock:
            self.parked = parked

    def down(self):
        """True while the office restarts."""
        with self.lock:
            return self.restart is not None and not self.holds[self.restart].is_set()

    def release(self, name):
        with self.lock:
            self.holds.setdefault(name, threading.Event()).set()
            parked = self.parked if self.restart == name else None
            if parked:
                self.parked = None
        if parked:
            server = ThreadingHTTPServer(("127.0.0.1", self.port), self.handler,
                                         bind_and_activate=False)
            server.socket.close()
            server.socket = parked
            server.server_name, server.server_port = self.server.server_name, self.port
            parked.listen(server.request_queue_size)
            self.serve(server)

    def hold(self, name):
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def next_answer(self, op):
        with self.lock:
            script = self.scripts.get(op) or []
            return script.pop(0) if script else {}

    # Answer records of the operations that return data.
    def answer_value(self, service, op, request):
        recs = self.records.get(op)
        if op in ("GetScTimeSlots", "GetScEvents"):
            key = "scTimeSlots" if op == "GetScTimeSlots" else "scEvents"
            rows, out_dt, more = self.page_by_time(recs or [], request.get("fromDTgmt", ""))
            return {"outputDTgmt": out_dt, key: rows, "callAgain": more}
        if op == "GetMessages":
            recs = recs or {}
            asked = {(r.get("vusertype", ""), r.get("vuserid", "")): r.get("fromDTgmt", "")
                     for r in request.get("getMessagesRequests") or []}
            start = min(asked.values()) if asked else ""
            # A message with "for": [type, id] is that user's alone, after that user's own start.
            msgs = [m for m in recs.get("messages", []) if "for" not in m or
                    (tuple(m["for"]) in asked and m["at"] > asked[tuple(m["for"])])]
            msgs, out_dt, more = self.page_by_time(msgs, start)
            tos, out_dt2, more2 = self.page_by_time(recs.get("updatedTos", []), start)
            return {"outputDTgmt": max(out_dt, out_dt2), "messages": msgs, "updatedTos": tos,
                    "callAgain": more or more2}
        if op == "GetAgentRequest":
            since = request.get("REQUESTDATETIME", "")
            return {"AgentRequestArray": [r for r in recs or []
                                          if r.get("REQUESTDATETIME", "") >= since]}
        if op == "PRTablesUpdate":
            recs = recs or {}
            wanted = request.get("PRTableNameRequestArray") or []
            batch = request.get("PBatch", 0)
            results = []
            for t in recs.get("tables", []):
                # "with": answered also to a call that asks for that table (a faulty head
                # office).
                if t["TableName"] not in wanted and t.get("with") not in wanted:
                    continue
                rows = [r["raw"] for r in t.get("rows", []) if r.get("pbatch", 0) > batch]
                results.append({"TableName": t["TableName"], "FieldsCSV": t.get("FieldsCSV", ""),
                                "RawValuesArray": rows, "Msg": t.get("Msg", "")})
            return {"CurrentPbatch": recs.get("CurrentPbatch", batch),
                    "PRTableResultArray": results}
        if op == "GetDeploymentBranchInformation":
            return dict(recs or {})
        if op == "ManageRecords":
            recs_in = request.get("RecordArray") or []
            return {"RecordRowsAffected": [{"RecordId": r.get("RecordId", ""), "RowsAffected": 1}
                                           for r in recs_in], "RowsAffected": len(recs_in)}
        return {}

    def page_by_time(self, rows, start):
        """Rows after `start` by their "at" text, at most a page; the last one's time; more?"""
        after = sorted((r for r in rows if r["at"] > (start or "")), key=lambda r: r["at"])
        page = after[:self.page]
        out_dt = page[-1]["at"] if page else (start or NO_DATE)
        return [r["record"] for r in page], out_dt, len(after) > len(page)


class OfficeHandler(BaseHTTPRequestHandler):
    office = None
    protocol_version = "HTTP/1.1"
    # An idle kept connection is closed after this long, as a server's keep-alive time-out does.
    timeout = 30

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        o = self.office
        with o.lock:
            o.opened += 1
            self.number = o.opened
            o.connections.add(self.connection)

    def finish(self):
        with self.office.lock:
            self.office.connections.discard(self.connection)
        super().finish()

    def send(self, status, body, ctype="text/xml; charset=utf-8", truncate=False):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if truncate:
            self.close_connection = True
        try:
            self.wfile.write(data[:len(data) // 2] if truncate else data)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client gave up waiting

    def stream(self, answer):
        """Answers with a body that never ends, or one byte at a time; until the client leaves."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        if answer.get("trickle"):
            self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        chunk = b"<x>" + b"0" * 65530 + b"</x>"
        try:
            self.wfile.write(b'<?xml version="1.0"?><a>')
            while not self.office.stopping.is_set():
                if answer.get("trickle"):
                    self.office.stopping.wait(answer["trickle"])
                    self.wfile.write(b" ")
                else:
                    self.wfile.write(chunk)
                self.wfile.flush()
        except OSError:
            pass

    def answer_special(self, answer):
        """True when the answer is one that takes the connection apart or is written as given."""
        if answer.get("drop"):
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass
            return True
        if answer.get("endless") or answer.get("trickle"):
            self.stream(answer)
            return True
        if "raw" in answer:
            self.send(answer.get("status", 200), answer["raw"])
            return True
        return False

    def answer_down(self, call):
        """True when the office is restarting: the request is logged and answered 503."""
        o = self.office
        if not o.down():
            return False
        call["down"] = True
        with o.lock:
            o.calls.append(call)
        self.send(503, "Service Unavailable", "text/plain")
        return True

    def do_GET(self):
        o = self.office
        path, _, query = self.path.partition("?")
        if self.answer_down({"service": "document", "path": self.path, "connection": self.number}):
            return
        answer = o.next_answer("document")
        with o.lock:
            o.calls.append({"service": "document", "path": self.path, "connection": self.number})
        if self.answer_special(answer):
            return
        if answer.get("status", 200) != 200:
            return self.send(answer["status"], "unavailable", "text/plain")
        if "/1.60/" in path and query.upper() == "WSDL":
            return self.send(200, interim_document(o.port))
        if path == "/wsdl/IPOSApi":
            return self.send(200, hoapi_document(o.port))
        self.send(404, "not found", "text/plain")

    def do_POST(self):
        o = self.office
        path = self.path.partition("?")[0]
        service = {INTERIM_PATH: soapcodec.INTERIM, HOAPI_PATH: soapcodec.HOAPI}.get(path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        call = {"service": service.name if service else path,
                "soapAction": self.headers.get("SOAPAction"),
                "contentType": self.headers.get("Content-Type"), "connection": self.number}
        if self.answer_down(call):
            return
        if service is None:
            with o.lock:
                o.calls.append(call)
            return self.send(404, "not found", "text/plain")
        try:
            ctype = (self.headers.get("Content-Type") or "").replace(" ", "").lower()
            if ctype not in ("text/xml;charset=utf-8", 'text/xml;charset="utf-8"'):
                raise soapcodec.Violation("Content-Type %r" % self.headers.get("Content-Type"))
            op, request = soapcodec.read_request(service, body, o.password)
            call.update(operation=op, request=request)
            action = '"%s#%s"' % (service.op_ns, op)
            if self.headers.get("SOAPAction") != action:
                raise soapcodec.Violation("SOAPAction %r, expected %r" %
                                          (self.headers.get("SOAPAction"), action))
        except soapcodec.Violation as v:
            call["violation"] = str(v)
            with o.lock:
                o.calls.append(call)
                o.violations.append(str(v))
            return self.send(500, soapcodec.fault("Request violates the contract: %s" % v))
        answer = o.next_answer(op)
        if answer.get("stale"):
            # The office closed this idle connection just as the call came: it never saw it.
            self.close_connection = True
            return
        call["script"] = answer
        with o.lock:
            o.calls.append(call)
        if answer.get("delay"):
            o.stopping.wait(answer["delay"])
        if answer.get("hold"):
            held = o.hold(answer["hold"])
            while not held.wait(0.1) and not o.stopping.is_set():
                pass
        if answer.get("restart"):
            o.go_down(answer["restart"], answer.get("closed", False))
        if answer.get("crash"):
            self.close_connection = True
            return
        if self.answer_special(answer):
            return
        if answer.get("close"):
            self.close_connection = True
        if answer.get("fault"):
            text = answer["fault"]
            if answer.get("faultbytes"):
                size = answer["faultbytes"]
                text = (text * (size // len(text) + 1))[:size]
            return self.send(answer.get("status", 500), soapcodec.fault(text))
        if answer.get("status", 200) != 200 and "body" in answer:
            return self.send(answer["status"], answer["body"], "text/plain")
        # "as": the answer of another operation (a faulty head office).
        answered = answer.get("as", op)
        _, req_type, resp_type = service.operations[answered]
        writer = soapcodec.Writer(service, multiref=answer.get("multiref", False),
                                  alt_prefixes=answer.get("prefixes") == "alt",
                                  reorder=answer.get("reorder", False),
                                  omit=("requestResult", "RequestResult") if answer.get("noresult") else ())
        if answer.get("echo"):
            xml = writer.envelope(op, req_type, request)
        else:
            value = o.answer_value(service, answered, request)
            value.update(answer.get("fields", {}))
            result = {"resultCode": answer.get("code", 201), "resultMessage": answer.get("message", "")}
            value["requestResult" if service is soapcodec.INTERIM else "RequestResult"] = result
            xml = writer.envelope(answered, resp_type, value)
        call["answer"] = xml
        self.send(answer.get("status", 200), xml, truncate=answer.get("truncate", False))


class Control:
    def __init__(self):
        self.offices, self.lock, self.next_id = {}, threading.Lock(), 1


CONTROL = Control()


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(n) or b"null")

    def office(self, oid):
        with CONTROL.lock:
            return CONTROL.offices.get(oid)

    def do_POST(self):
        if self.path != "/offices":
            return self.reply(404, {"error": "no such resource"})
        opts = self.body() or {}
        with CONTROL.lock:
            oid = str(CONTROL.next_id)
            CONTROL.next_id += 1
        o = Office(oid, opts.get("password", "TomLitUnRomanJaune"), opts.get("page", 100))
        with CONTROL.lock:
            CONTROL.offices[oid] = o
        self.reply(200, {"id": oid, "port": o.port, "base": "http://127.0.0.1:%d" % o.port})

    def do_DELETE(self):
        m = re.match(r"/offices/(\w+)\Z", self.path)
        with CONTROL.lock:
            o = CONTROL.offices.pop(m.group(1), None) if m else None
        if not o:
            return self.reply(404, {"error": "no such office"})
        o.stop()
        self.reply(200, {})

    def do_PUT(self):
        m = re.match(r"/offices/(\w+)/(script|records|release)/(\w+)\Z", self.path)
        o = self.office(m.group(1)) if m else None
        if not o:
            return self.reply(404, {"error": "no such office"})
        if m.group(2) == "release":
            o.release(m.group(3))
            return self.reply(200, {})
        value = self.body()
        with o.lock:
            if m.group(2) == "script":
                o.scripts[m.group(3)] = list(value)
            else:
                o.records[m.group(3)] = value
        self.reply(200, {})

    def do_GET(self):
        if self.path == "/ping":
            return self.reply(200, {})
        m = re.match(r"/offices/(\w+)/log\Z", self.path)
        o = self.office(m.group(1)) if m else None
        if not o:
            return self.reply(404, {"error": "no such office"})
        with o.lock:
            self.reply(200, {"calls": o.calls, "violations": o.violations})


def main():
    port = int(os.environ.get("HO_CONTROL_PORT", "0"))
    server = ThreadingHTTPServer(("127.0.0.1", port), ControlHandler)
    server.daemon_threads = True
    port_file = os.environ.get("HO_PORT_FILE")
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
