#!/usr/bin/env python3
"""A small Vault server for tests, written from Vault's public HTTP API documentation.

It serves what the tool uses: token lookup (GET /v1/auth/token/lookup-self) and the KV
version 2 engine mounted at "secret" (read latest or ?version=N, write a new version,
soft-delete the latest version, destroy versions), with Vault's JSON envelopes and
status codes, over HTTP or HTTPS.

Usage: vault_test_server.py --state FILE [--cert PEM --key PEM [--client-ca PEM]] [--namespace NS]
                            [--sealed] [--old-empty-token]
The state file is JSON:
  {"tokens": {"TOKEN": {"read": true}}, "secrets": {"docker/backup": [{"data": {...}}, ...]}}
A token with "read": false may look itself up but gets 403 on secrets. With --client-ca the
server asks for a client certificate signed by that CA; with --namespace every request must
carry X-Vault-Namespace: NS (tokens live in that namespace, so elsewhere they are refused). Each secret is its
list of versions, oldest first; a version may carry "deleted": true or "destroyed": true.
Prints "listening on PORT" once it accepts connections (port 0 picks a free one).
"""
import argparse
import json
import ssl
import sys
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

STATE = {}
OPTIONS = None
PREFIX = "/v1/secret/data/"


def now():
    return datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")


def envelope(data):
    return {"request_id": str(uuid.uuid4()), "lease_id": "", "renewable": False,
            "lease_duration": 0, "data": data, "wrap_info": None, "warnings": None, "auth": None}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def reply(self, status, body):
        raw = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def token(self):
        return self.headers.get("X-Vault-Token", "")

    def known_token(self):
        return STATE["tokens"].get(self.token())

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}")

    def handle_any(self, method):
        if OPTIONS.sealed:
            return self.reply(503, {"errors": ["Vault is sealed"]})
        url = urlparse(self.path)
        if OPTIONS.namespace and self.headers.get("X-Vault-Namespace", "") != OPTIONS.namespace:
            return self.reply(403, {"errors": ["permission denied"]})
        if url.path == "/v1/sys/health":
            return self.reply(200, {"initialized": True, "sealed": False})
        if url.path == "/v1/auth/token/lookup-self" and method == "GET":
            if self.token() == "" and OPTIONS.old_empty_token:
                return self.reply(400, {"errors": ["missing client token"]})
            if self.known_token() is None:
                return self.reply(403, {"errors": ["permission denied"]})
            return self.reply(200, envelope({"id": "hidden", "policies": ["default"], "ttl": 0}))
        if url.path.startswith(PREFIX):
            token = self.known_token()
            if token is None or not token.get("read", True):
                return self.reply(403, {"errors": ["1 error occurred:\n\t* permission denied\n\n"]})
            return self.kv(method, url.path[len(PREFIX):], parse_qs(url.query))
        return self.reply(404, {"errors": []})

    def kv(self, method, path, query):
        versions = STATE["secrets"].setdefault(path, [])
        if method in ("POST", "PUT"):
            versions.append({"data": self.body().get("data", {}), "created_time": now()})
            return self.reply(200, envelope({"version": len(versions), "created_time": now(),
                                             "deletion_time": "", "destroyed": False}))
        if method == "DELETE":
            if versions:
                versions[-1]["deleted"] = True
            return self.reply(204, {})
        if not versions:
            STATE["secrets"].pop(path, None)
            return self.reply(404, {"errors": []})
        number = int(query["version"][0]) if "version" in query else len(versions)
        if number < 1 or number > len(versions):
            return self.reply(404, {"errors": []})
        version = versions[number - 1]
        deleted = version.get("deleted", False)
        destroyed = version.get("destroyed", False)
        metadata = {"created_time": version.get("created_time", now()), "custom_metadata": None,
                    "deletion_time": now() if deleted else "", "destroyed": destroyed,
                    "version": number}
        if deleted or destroyed:
            return self.reply(404, envelope({"data": None, "metadata": metadata}))
        return self.reply(200, envelope({"data": version["data"], "metadata": metadata}))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main():
    global OPTIONS, STATE
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--namespace")
    parser.add_argument("--sealed", action="store_true")
    parser.add_argument("--old-empty-token", action="store_true")
    OPTIONS = parser.parse_args()
    with open(OPTIONS.state) as f:
        STATE = json.load(f)
    STATE.setdefault("tokens", {})
    STATE.setdefault("secrets", {})
    server = ThreadingHTTPServer(("127.0.0.1", OPTIONS.port), Handler)
    if OPTIONS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPTIONS.cert, OPTIONS.key)
        if OPTIONS.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(OPTIONS.client_ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
