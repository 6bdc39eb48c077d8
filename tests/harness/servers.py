"""Loopback HTTP servers written in the test."""

import http.server
import threading


class Recorder(http.server.ThreadingHTTPServer):
    """A loopback HTTP server that records every request path and answers by a
    table of path -> (status, headers, body); missing paths answer 404."""

    daemon_threads = True

    def __init__(self, port=0, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body_in = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.requests.append((self.command, self.path, body_in, dict(self.headers)))
                route = outer.routes.get(self.path.split("?")[0])
                if callable(route):
                    route = route(self, body_in)
                status, headers, body = route or (404, {}, b"not found")
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = _answer

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        self.port = self.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def paths(self, method=None):
        with self.lock:
            return [p for (m, p, _, _) in self.requests if method is None or m == method]

    def close(self):
        self.shutdown()
        self.server_close()


def page(title, body, script=""):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s"
            "<script>%s</script></body></html>" % (title, body, script))
