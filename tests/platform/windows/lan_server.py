#!/usr/bin/env python3
"""The server host of the Windows LAN test: answers the discovery broadcast on UDP 37020 and
serves a CA certificate on HTTP 8443. Writes "ready" to the file named by its argument once
both listen. Runs until killed."""
import http.server
import json
import socket
import sys
import threading

SERVER_IP = "192.168.77.20"
PEM = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ca.crt":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-x509-ca-cert")
        self.send_header("Content-Length", str(len(PEM)))
        self.end_headers()
        self.wfile.write(PEM)

    def log_message(self, *args):
        pass


def answer_broadcasts(sock):
    reply = json.dumps({"type": "DISCOVER_RESPONSE", "server_ip": SERVER_IP,
                        "app_port": 443, "cert_port": 8443}).encode()
    while True:
        _, sender = sock.recvfrom(2048)
        sock.sendto(reply, sender)


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("0.0.0.0", 37020))
    httpd = http.server.ThreadingHTTPServer(("0.0.0.0", 8443), Handler)
    threading.Thread(target=answer_broadcasts, args=(udp,), daemon=True).start()
    with open(sys.argv[1], "w") as ready:
        ready.write("ready\n")
    httpd.serve_forever()


if __name__ == "__main__":
    main()
