"""A git server for tests: git http-backend behind a small HTTP(S) server on 127.0.0.1.

  git_http.py serve <port> <project root> [<cert> <key>]     serves the repositories below the root
  git_http.py redirect <port> <location base> <cert> <key>   answers every request with a 301 to
                                                              <location base> + the request's path
  git_http.py silent <port>                                   accepts connections and never answers;
                                                              prints "accepted" for each
"""
import http.server
import os
import socket
import ssl
import subprocess
import sys


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length") or 0))


class Backend(http.server.BaseHTTPRequestHandler):
    root = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.run_backend(b"")

    def do_POST(self):
        self.run_backend(read_body(self))

    def run_backend(self, body):
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": self.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
        }
        for header, var in (("Content-Encoding", "HTTP_CONTENT_ENCODING"), ("Git-Protocol", "GIT_PROTOCOL")):
            if self.headers.get(header):
                env[var] = self.headers[header]
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class Redirect(http.server.BaseHTTPRequestHandler):
    location = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(301)
        self.send_header("Location", self.location + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET


def serve(port, handler, cert=None, key=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def silent(port):
    listener = socket.create_server(("127.0.0.1", port))
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        print("accepted", flush=True)


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "serve":
        Backend.root = sys.argv[3]
        serve(port, Backend, *sys.argv[4:6])
    elif mode == "redirect":
        Redirect.location = sys.argv[3]
        serve(port, Redirect, *sys.argv[4:6])
    else:
        silent(port)
