#!/usr/bin/python3
"""A local HTTP/2 TLS peer standing in for the mobile app's push service.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>"), speaks only h2
(ALPN), and answers POST /3/device/<token> by the token's first four digits:

  0400  400 {"reason":"BadDeviceToken"}
  0410  410 {"reason":"Unregistered"}
  0403  403 {"reason":"ExpiredProviderToken"} every time
  4031  403 the first time for that token, 200 after
  0500  500 {"reason":"InternalServerError"}
  5a11  never answers (the stream stalls)
  bad0  200 with a body that is not JSON
  else  200, empty body

Every answer carries an "apns-id". Each request is printed as one JSON line
{"event":"request",...} with its connection number, headers, body and the
check of its bearer token against --key (the provider's private key, PEM).
Connections and PINGs are printed too ("connection", "ping").

  h2_peer.py --certs DIR [--other-ca | --other-name] [--key PEM]

--certs writes DIR/ca.pem (the CA a client is to trust) and serves a
certificate for localhost and 127.0.0.1 signed by it; with --other-ca the
served certificate is signed by a different, untrusted CA; with --other-name
it is signed by the trusted CA but names only push.invalid.
"""
import argparse
import datetime
import json
import os
import socket
import ssl
import sys
import threading
import uuid

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

lock = threading.Lock()
seen_tokens = set()


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, names):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)


def check_bearer(value, public_key):
    if public_key is None:
        return {"jwt": "unchecked"}
    if not value.startswith("bearer "):
        return {"jwt": "no bearer token"}
    token = value[len("bearer "):]
    try:
        header = jwt.get_unverified_header(token)
        claims = jwt.decode(token, public_key, algorithms=["ES256"],
                            options={"verify_exp": False, "verify_iat": False, "verify_aud": False})
    except Exception as e:  # any fault is reported, not raised
        return {"jwt": "invalid: %s" % e}
    return {"jwt": "ok", "jwt_header": header, "jwt_claims": claims, "jwt_padded": "=" in token}


def answer_for(token):
    prefix = token[:4]
    if prefix == "0400":
        return 400, b'{"reason":"BadDeviceToken"}'
    if prefix == "0410":
        return 410, b'{"reason":"Unregistered","timestamp":1700000000000}'
    if prefix == "0403":
        return 403, b'{"reason":"ExpiredProviderToken"}'
    if prefix == "4031":
        with lock:
            first = token not in seen_tokens
            seen_tokens.add(token)
        return (403, b'{"reason":"ExpiredProviderToken"}') if first else (200, b"")
    if prefix == "0500":
        return 500, b'{"reason":"InternalServerError"}'
    if prefix == "5a11":
        return None, None
    if prefix == "bad0":
        return 200, b"this is not json"
    return 200, b""


def serve(sock, number, public_key):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    streams[event.stream_id] = {"headers": [[k, v] for k, v in event.headers], "body": b""}
                elif isinstance(event, h2.events.DataReceived):
                    streams[event.stream_id]["body"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.PingReceived):
                    emit({"event": "ping", "conn": number})
                elif isinstance(event, h2.events.StreamEnded):
                    request = streams.pop(event.stream_id)
                    headers = request["headers"]
                    fields = dict(headers)
                    path = fields.get(":path", "")
                    token = path.rsplit("/", 1)[-1]
                    record = {"event": "request", "conn": number, "method": fields.get(":method"), "path": path,
                              "headers": headers, "body": request["body"].decode("utf-8", "replace")}
                    record.update(check_bearer(fields.get("authorization", ""), public_key))
                    emit(record)
                    status, body = answer_for(token)
                    if status is None:
                        continue
                    conn.send_headers(event.stream_id, [(":status", str(status)),
                                                        ("apns-id", str(uuid.uuid4()).upper()),
                                                        ("content-length", str(len(body)))],
                                      end_stream=not body)
                    if body:
                        conn.send_data(event.stream_id, body, end_stream=True)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except (OSError, h2.exceptions.ProtocolError, ssl.SSLError) as e:
        emit({"event": "closed", "conn": number, "error": str(e)})
    finally:
        sock.close()


def handshake(context, raw, number, public_key):
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        emit({"event": "closed", "conn": number, "error": str(e)})
        raw.close()
        return
    if tls.selected_alpn_protocol() != "h2":
        emit({"event": "closed", "conn": number, "error": "no h2"})
        tls.close()
        return
    serve(tls, number, public_key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--other-ca", action="store_true")
    parser.add_argument("--other-name", action="store_true")
    parser.add_argument("--key")
    args = parser.parse_args()

    ca_key, ca_cert = make_ca("kv742 test CA")
    write_pem(os.path.join(args.certs, "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
    if args.other_ca:
        ca_key, ca_cert = make_ca("kv742 untrusted CA")
    names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    if args.other_name:
        names = [x509.DNSName("push.invalid")]
    leaf_key, leaf_cert = make_leaf(ca_key, ca_cert, names)
    cert_path = os.path.join(args.certs, "peer-cert.pem")
    key_path = os.path.join(args.certs, "peer-key.pem")
    write_pem(cert_path, leaf_cert.public_bytes(serialization.Encoding.PEM))
    write_pem(key_path, leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    public_key = None
    if args.key:
        with open(args.key, "rb") as f:
            public_key = serialization.load_pem_private_key(f.read(), password=None).public_key()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = listener.accept()
        number += 1
        emit({"event": "connection", "conn": number})
        threading.Thread(target=handshake, args=(context, raw, number, public_key), daemon=True).start()


if __name__ == "__main__":
    main()
