#!/usr/bin/env python3
"""An independent provider peer for the daemon's remote calls, on Debian's
python3-grpcio over TLS: sign-in with a proof-of-work challenge, token
refresh, the gateway list, profile, subscription and public address.

  peer_provider.py --proto-dir DIR --protoc PATH --cert PEM --key PEM --port-file FILE

Generates the message classes with protoc into a temporary folder, serves on
127.0.0.1 (any free port, written to FILE), and stops when standard input
closes. Prints what each call carried to standard error.
"""

import argparse
import hashlib
import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

DIFFICULTY = 2
USER, PASSWORD = "peer-user", "peer-password"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--protoc", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()

    out = tempfile.mkdtemp(prefix="qvpeer.")
    protos = []
    for root, _, files in os.walk(args.proto_dir):
        protos += [os.path.relpath(os.path.join(root, f), args.proto_dir) for f in files if f.endswith(".proto")]
    subprocess.run([args.protoc, "-I", args.proto_dir, "--python_out=" + out] + sorted(protos), check=True)
    sys.path.insert(0, out)

    import grpc
    from qorvane.auth.v1 import auth_pb2 as a
    from qorvane.disco.v1 import disco_pb2 as d
    from qorvane.gateway.v1 import gateway_pb2 as g
    from qorvane.info.v1 import info_pb2 as i
    from qorvane.pay.v1 import pay_pb2 as p

    lock = threading.Lock()
    sessions, access, refresh = {}, {}, {}

    def issue():
        now = int(time.time())
        t = a.AuthTokens(access_token="pa_" + secrets.token_hex(8), refresh_token="pr_" + secrets.token_hex(8),
                         access_expires_at=now + 3600, refresh_expires_at=now + 86400)
        t.user_info["name"] = USER
        access[t.access_token] = USER
        refresh[t.refresh_token] = USER
        return t

    def bearer(ctx):
        md = dict(ctx.invocation_metadata())
        value = md.get("authorization", "")
        print("peer: authorization present:", bool(value), file=sys.stderr)
        with lock:
            if not value.startswith("Bearer ") or value[7:] not in access:
                ctx.abort(grpc.StatusCode.UNAUTHENTICATED, "bad token")

    def login(req, ctx):
        if req.username != USER or req.password != PASSWORD or req.client_type != 1:
            ctx.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid credentials")
        with lock:
            if not req.session_id:
                sid, challenge = "ps_" + secrets.token_hex(6), "pc_" + secrets.token_hex(6)
                sessions[sid] = challenge
                return a.LoginResponse(challenge=a.AuthChallenge(
                    session_id=sid, pow=a.PowChallenge(challenge=challenge, difficulty=DIFFICULTY, hint="sha256")))
            challenge = sessions.pop(req.session_id, None)
            if challenge is None:
                ctx.abort(grpc.StatusCode.UNAUTHENTICATED, "unknown session")
            digest = hashlib.sha256(f"{challenge}:{req.nonce}".encode()).hexdigest()
            if not req.nonce.isdigit() or not digest.startswith("0" * DIFFICULTY):
                ctx.abort(grpc.StatusCode.PERMISSION_DENIED, "bad proof of work")
            return a.LoginResponse(tokens=issue())

    def do_refresh(req, ctx):
        with lock:
            if req.client_type != 1 or refresh.pop(req.refresh_token, None) is None:
                ctx.abort(grpc.StatusCode.NOT_FOUND, "unknown refresh token")
            return a.RefreshResponse(tokens=issue())

    def list_gateways(req, ctx):
        gws = [d.GatewaySummary(gateway_id="py-1", region="eu", capacity=10, status="online",
                                public_api_address="py-1.example.net:443"),
               d.GatewaySummary(gateway_id="py-2", region="us", capacity=20, status="busy")]
        return d.ListGatewaysResponse(gateways=[x for x in gws if not req.region or x.region == req.region])

    def get_my_ip(req, ctx):
        peer = ctx.peer()  # "ipv4:127.0.0.1:12345"
        return g.GetMyIpResponse(ip=peer.split(":")[1] if peer.startswith("ipv4:") else peer)

    def get_profile(req, ctx):
        bearer(ctx)
        return i.GetProfileResponse(profile=i.Profile(email="peer@example.org", display_name="Peer User"))

    def get_sub(req, ctx):
        bearer(ctx)
        return p.GetActiveSubscriptionResponse(has_subscription=True, status="active", variant_name="Peer Plan",
                                               current_period_end=1900000000, is_recurring=True)

    def handler(service, methods):
        return grpc.method_handlers_generic_handler(service, {
            name: grpc.unary_unary_rpc_method_handler(fn, request_deserializer=req.FromString,
                                                      response_serializer=resp.SerializeToString)
            for name, (fn, req, resp) in methods.items()})

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((
        handler("qorvane.auth.v1.AuthService", {"Login": (login, a.LoginRequest, a.LoginResponse),
                                                "Refresh": (do_refresh, a.RefreshRequest, a.RefreshResponse)}),
        handler("qorvane.disco.v1.DiscoService",
                {"ListGateways": (list_gateways, d.ListGatewaysRequest, d.ListGatewaysResponse)}),
        handler("qorvane.gateway.v1.GatewayService", {"GetMyIp": (get_my_ip, g.GetMyIpRequest, g.GetMyIpResponse)}),
        handler("qorvane.info.v1.InfoService", {"GetProfile": (get_profile, i.GetProfileRequest, i.GetProfileResponse)}),
        handler("qorvane.pay.v1.PayService", {"GetActiveSubscription": (
            get_sub, p.GetActiveSubscriptionRequest, p.GetActiveSubscriptionResponse)}),
    ))
    with open(args.cert, "rb") as f:
        cert = f.read()
    with open(args.key, "rb") as f:
        key = f.read()
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    sys.stdin.read()  # until the test closes our standard input
    server.stop(1)


if __name__ == "__main__":
    main()
