#!/usr/bin/env python3
"""Interoperability of our gRPC layer with Debian's python3-grpcio.

  interop.py python-client --binary stubs_interop_server --python-out DIR
      grpcio calls every ClientService method of our server over a Unix
      socket, then stops it with SIGTERM (graceful stop).
  interop.py python-server --binary stubs_interop_client --python-out DIR
      grpcio serves the five remote services on a Unix socket; our client
      calls every method and checks the answers.

DIR holds the protoc-generated Python classes of the protocol schemas.
"""

import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time

LIMIT = 4194304
PERCENT_MESSAGE = 'bad credentials: na\u00efve 100%\n"quoted"'


def fail(msg):
    print("FAILED:", msg, file=sys.stderr)
    sys.exit(1)


def expect(cond, msg):
    if not cond:
        fail(msg)
    print("ok:", msg)


def python_client(binary):
    import grpc
    from qorvane.client.v1 import client_pb2 as c

    with tempfile.TemporaryDirectory(prefix="qvinterop.") as d:
        sock = os.path.join(d, "server.sock")
        proc = subprocess.Popen([binary, sock], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            expect(line == "ready", "our server is ready")
            channel = grpc.insecure_channel("unix:" + sock)
            grpc.channel_ready_future(channel).result(timeout=10)

            def method(name, req, resp):
                return channel.unary_unary(
                    "/qorvane.client.v1.ClientService/" + name,
                    request_serializer=req.SerializeToString,
                    response_deserializer=resp.FromString)

            status = method("Status", c.StatusRequest, c.StatusResponse)
            login = method("Login", c.LoginRequest, c.LoginResponse)
            logout = method("Logout", c.LogoutRequest, c.LogoutResponse)
            auth = method("GetAuthStatus", c.GetAuthStatusRequest, c.GetAuthStatusResponse)
            account = method("GetAccountInfo", c.GetAccountInfoRequest, c.GetAccountInfoResponse)
            ks = method("GetKillSwitchStatus", c.GetKillSwitchStatusRequest, c.GetKillSwitchStatusResponse)
            servers = method("ListServers", c.ListServersRequest, c.ListServersResponse)
            connect = method("ConnectVpn", c.ConnectVpnRequest, c.ConnectVpnResponse)
            disconnect = method("DisconnectVpn", c.DisconnectVpnRequest, c.DisconnectVpnResponse)
            set_ks = method("SetKillSwitch", c.SetKillSwitchRequest, c.SetKillSwitchResponse)

            r = status(c.StatusRequest(), timeout=10)
            expect(r.running and r.version == "0.2.0" and r.uptime_seconds == 42 and
                   r.connection.state == c.CONNECTION_STATE_CONNECTED and r.connection.server_id == "gw-1",
                   "Status")

            r = login(c.LoginRequest(username="ok", password="pw"), timeout=10)
            expect(r.access_expires_at == 1 and r.refresh_expires_at == -1, "Login")
            name = "na\u00efve 100%\n\t\"x\""
            try:
                login(c.LoginRequest(username=name, password="pw"), timeout=10)
                fail("Login of an unknown user should fail")
            except grpc.RpcError as e:
                expect(e.code() == grpc.StatusCode.UNAUTHENTICATED and e.details() == "Login failed: " + name,
                       "Login failure message survives percent-encoding: %r" % e.details())

            expect(logout(c.LogoutRequest(), timeout=10) == c.LogoutResponse(), "Logout")

            r, call = auth.with_call(c.GetAuthStatusRequest(), metadata=(("x-user", "bob"),), timeout=10)
            expect(r.is_logged_in and r.username == "bob", "GetAuthStatus sees request metadata")
            expect(("x-served-by", "qorvane") in tuple(call.initial_metadata()), "GetAuthStatus response metadata")

            r = account(c.GetAccountInfoRequest(), timeout=10)
            expect(r.email == "user@example.com" and r.subscription_is_recurring, "GetAccountInfo")

            r = ks(c.GetKillSwitchStatusRequest(), timeout=10)
            expect(r.enabled and not r.allow_lan, "GetKillSwitchStatus")

            r = servers(c.ListServersRequest(region="eu"), timeout=10)
            expect([s.id for s in r.servers] == ["eu-0", "eu-1", "eu-2"], "ListServers")
            r = servers(c.ListServersRequest(region="big"), timeout=30)
            expect(len(r.servers) > 1000 and r.ByteSize() <= LIMIT, "ListServers answer just under 4 MiB")

            r = connect(c.ConnectVpnRequest(server_id="gw-7"), timeout=10)
            expect(r.server_id == "gw-7" and r.assigned_ip == "10.0.0.2", "ConnectVpn")
            try:
                connect(c.ConnectVpnRequest(server_id="bad"), timeout=10)
                fail("ConnectVpn bad should fail")
            except grpc.RpcError as e:
                expect(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "Invalid server ID",
                       "ConnectVpn failure")
            # A request of exactly the limit is served; one byte more is refused.
            at_limit = c.ConnectVpnRequest(server_id="x" * (LIMIT - 5))
            expect(at_limit.ByteSize() == LIMIT, "request of exactly 4 MiB built")
            r = connect(at_limit, timeout=30)
            expect(r.server_id == str(LIMIT - 5), "ConnectVpn request of exactly 4 MiB")
            try:
                connect(c.ConnectVpnRequest(server_id="x" * (LIMIT - 4)), timeout=30)
                fail("a request over 4 MiB should fail")
            except grpc.RpcError as e:
                expect(e.code() == grpc.StatusCode.OUT_OF_RANGE and e.details() ==
                       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes",
                       "request over 4 MiB refused: %r" % e.details())

            try:
                disconnect(c.DisconnectVpnRequest(), timeout=10)
                fail("DisconnectVpn should fail")
            except grpc.RpcError as e:
                expect(e.code() == grpc.StatusCode.FAILED_PRECONDITION and e.details() == "Not connected",
                       "DisconnectVpn failure")

            r = set_ks(c.SetKillSwitchRequest(enabled=True, allow_lan=True), timeout=10)
            expect(r.enabled and r.allow_lan, "SetKillSwitch")

            unknown = channel.unary_unary("/qorvane.client.v1.ClientService/Nope")
            try:
                unknown(b"", timeout=10)
                fail("unknown method should fail")
            except grpc.RpcError as e:
                expect(e.code() == grpc.StatusCode.UNIMPLEMENTED, "unknown method is UNIMPLEMENTED")

            futures = [connect.future(c.ConnectVpnRequest(server_id="gw-%d" % i), timeout=30) for i in range(200)]
            results = [f.result().server_id for f in futures]
            expect(results == ["gw-%d" % i for i in range(200)], "200 concurrent calls on one connection")

            channel.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                out, _ = proc.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                fail("our server did not stop")
        expect(proc.returncode == 0 and "stopped" in out, "our server stops gracefully")


def python_server(binary):
    import grpc
    from qorvane.auth.v1 import auth_pb2 as a
    from qorvane.disco.v1 import disco_pb2 as d
    from qorvane.gateway.v1 import gateway_pb2 as g
    from qorvane.info.v1 import info_pb2 as i
    from qorvane.pay.v1 import pay_pb2 as p

    def bearer(context):
        values = [v for k, v in context.invocation_metadata() if k == "authorization"]
        return values

    def require_bearer(context):
        if bearer(context) != ["Bearer tok"]:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing bearer token")

    def login(req, context):
        if req.username == "pow" and req.client_type == 1 and not req.session_id and not req.nonce:
            return a.LoginResponse(challenge=a.AuthChallenge(
                session_id="s1", pow=a.PowChallenge(challenge="abc", difficulty=2)))
        if req.username == "ok" and req.session_id == "s1" and req.nonce == "17":
            return a.LoginResponse(tokens=a.AuthTokens(access_token="at", refresh_token="rt",
                                                       access_expires_at=10, refresh_expires_at=-5))
        context.abort(grpc.StatusCode.UNAUTHENTICATED, PERCENT_MESSAGE)

    def refresh(req, context):
        if req.refresh_token != "r1":
            context.abort(grpc.StatusCode.NOT_FOUND, "unknown refresh token")
        return a.RefreshResponse(tokens=a.AuthTokens(access_token="at2", refresh_token="rt2",
                                                     user_info={"plan": "pro"}))

    def big_list(target):
        # Entries of about 1000 bytes, added in batches until the target is passed.
        resp = d.ListGatewaysResponse()
        n = 0
        while True:
            size = resp.ByteSize()
            if size >= target:
                break
            for _ in range(max(1, (target - size) // 1100)):
                resp.gateways.add(gateway_id="gw-%d" % n, region="r" * 960, capacity=n, status="up",
                                  public_api_address="api.example")
                n += 1
        if target <= LIMIT:
            while resp.ByteSize() > LIMIT:
                del resp.gateways[-1]
        return resp

    def list_gateways(req, context):
        if req.region == "big":
            return big_list(LIMIT - 2000)
        if req.region == "huge":
            return big_list(LIMIT + 2000)
        return d.ListGatewaysResponse(gateways=[
            d.GatewaySummary(gateway_id="gw-a", region=req.region, capacity=10, status="up",
                             public_api_address="https://a.example"),
            d.GatewaySummary(gateway_id="gw-b", region=req.region, capacity=req.min_capacity, status="up",
                             public_api_address="https://b.example"),
        ])

    def connect_vpn(req, context):
        require_bearer(context)
        if len(req.public_key) != 32:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad key")
        return g.ConnectVpnResponse(wg_config=g.WireGuardConfig(
            address=bytes([10, 0, 0, 2]), pubkey=b"k" * 32, endpoint_address="vpn.example",
            endpoint_port=65536 + 51820))

    def get_my_ip(req, context):
        if bearer(context):
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, "unexpected authorization")
        context.send_initial_metadata((("x-initial", "i1"),))
        context.set_trailing_metadata((("x-trailer", "t1"),))
        return g.GetMyIpResponse(ip="203.0.113.9")

    def get_profile(req, context):
        require_bearer(context)
        return i.GetProfileResponse(profile=i.Profile(email="u@example.com", display_name="U"))

    def get_subscription(req, context):
        require_bearer(context)
        return p.GetActiveSubscriptionResponse(has_subscription=True, current_period_end=-1, variant_name="Pro")

    def handler(service, methods):
        return grpc.method_handlers_generic_handler(service, {
            name: grpc.unary_unary_rpc_method_handler(
                fn, request_deserializer=req.FromString, response_serializer=resp.SerializeToString)
            for name, (fn, req, resp) in methods.items()})

    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((
        handler("qorvane.auth.v1.AuthService", {
            "Login": (login, a.LoginRequest, a.LoginResponse),
            "Refresh": (refresh, a.RefreshRequest, a.RefreshResponse)}),
        handler("qorvane.disco.v1.DiscoService", {
            "ListGateways": (list_gateways, d.ListGatewaysRequest, d.ListGatewaysResponse)}),
        handler("qorvane.gateway.v1.GatewayService", {
            "ConnectVpn": (connect_vpn, g.ConnectVpnRequest, g.ConnectVpnResponse),
            "GetMyIp": (get_my_ip, g.GetMyIpRequest, g.GetMyIpResponse)}),
        handler("qorvane.info.v1.InfoService", {
            "GetProfile": (get_profile, i.GetProfileRequest, i.GetProfileResponse)}),
        handler("qorvane.pay.v1.PayService", {
            "GetActiveSubscription": (get_subscription, p.GetActiveSubscriptionRequest,
                                      p.GetActiveSubscriptionResponse)}),
    ))
    with tempfile.TemporaryDirectory(prefix="qvinterop.") as tmp:
        sock = os.path.join(tmp, "remote.sock")
        server.add_insecure_port("unix:" + sock)
        server.start()
        try:
            proc = subprocess.run([binary, sock], timeout=120)
        finally:
            server.stop(grace=None)
    expect(proc.returncode == 0, "our client's checks against the grpcio server")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["python-client", "python-server"])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--python-out", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.python_out)
    start = time.monotonic()
    if args.mode == "python-client":
        python_client(args.binary)
    else:
        python_server(args.binary)
    print("done in %.1f s" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
