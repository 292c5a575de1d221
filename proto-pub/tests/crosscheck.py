#!/usr/bin/env python3
"""Cross-checks the C++ codec against the protoc-generated Python classes.

Builds the same sample messages as crosscheck_samples.hpp with the generated
classes, then
  1. decodes the C++ encodings (crosscheck_tool emit) with the Python classes
     and compares them field by field with the Python samples, and the bytes
     with Python's own deterministic encoding;
  2. hands Python's encodings to the C++ side (crosscheck_tool check), which
     decodes them and compares them with its samples.

Usage: crosscheck.py --tool PATH --python-out DIR
"""

import argparse
import subprocess
import sys


def build_samples():
    from qorvane.client.v1 import client_pb2 as c
    from qorvane.auth.v1 import auth_pb2 as a
    from qorvane.gateway.v1 import gateway_pb2 as g
    from qorvane.disco.v1 import disco_pb2 as d
    from qorvane.info.v1 import info_pb2 as i
    from qorvane.pay.v1 import pay_pb2 as p

    i64min, i64max, u32max = -(2**63), 2**63 - 1, 2**32 - 1
    s = {}
    s["client.StatusRequest"] = c.StatusRequest()
    s["client.StatusResponse"] = c.StatusResponse(
        running=True, version="0.2.0", uptime_seconds=-1,
        connection=c.ConnectionStatus(state=c.CONNECTION_STATE_CONNECTED, server_id="gw-1",
                                      assigned_ip="10.0.0.2", external_ip="203.0.113.7"))
    empty = c.StatusResponse()
    empty.connection.SetInParent()
    s["client.StatusResponse.empty_connection"] = empty
    s["client.ConnectionStatus"] = c.ConnectionStatus(
        state=-1, server_id="\u00fcn\u00ef\u20ac\U0001F600", assigned_ip="", external_ip="x")
    s["client.LoginRequest"] = c.LoginRequest(username="user@example.com", password='p"ss\\w0rd')
    s["client.LoginResponse"] = c.LoginResponse(access_expires_at=1700000000, refresh_expires_at=i64min)
    s["client.LogoutResponse"] = c.LogoutResponse()
    s["client.GetAuthStatusResponse"] = c.GetAuthStatusResponse(
        is_logged_in=True, username="ana", access_expires_at=i64max, refresh_expires_at=2)
    s["client.GetAccountInfoResponse"] = c.GetAccountInfoResponse(
        email="a@example.com", display_name="A B", subscription_plan="Pro", subscription_status="active",
        subscription_renews_at=1735689600, subscription_is_recurring=True)
    s["client.GetKillSwitchStatusResponse"] = c.GetKillSwitchStatusResponse(enabled=True, allow_lan=True)
    s["client.ListServersRequest"] = c.ListServersRequest(region="eu-west")
    s["client.ListServersResponse"] = c.ListServersResponse(servers=[
        c.Server(id="de-1", region="eu", status="online", capacity=u32max,
                 public_api_address="https://de-1.example.net"),
        c.Server(),
        c.Server(id="us-1", region="us", status="busy", capacity=128),
    ])
    s["client.ConnectVpnRequest"] = c.ConnectVpnRequest(server_id="https://10.1.2.3:8443")
    s["client.ConnectVpnResponse"] = c.ConnectVpnResponse(
        server_id="de-1", assigned_ip="10.8.0.2", external_ip="198.51.100.9")
    s["client.SetKillSwitchRequest"] = c.SetKillSwitchRequest(enabled=False, allow_lan=True)
    s["client.SetKillSwitchResponse"] = c.SetKillSwitchResponse(enabled=True, allow_lan=False)

    s["auth.LoginRequest"] = a.LoginRequest(
        session_id="sid-1", username="ana", password="s3cr\u00e9t", nonce="123456", client_type=u32max)
    s["auth.LoginResponse.tokens"] = a.LoginResponse(tokens=a.AuthTokens(
        access_token="at", refresh_token="rt", access_expires_at=i64max, refresh_expires_at=-1,
        user_info={"plan": "pro", "id": "7", "\u00fc": "\u00df"}))
    s["auth.LoginResponse.challenge"] = a.LoginResponse(challenge=a.AuthChallenge(
        session_id="sid-2", pow=a.PowChallenge(challenge="chal", difficulty=20, hint="sha256"),
        mfa=a.MfaChallenge(methods=["totp", "sms"], data={"a": "b"})))
    empty_challenge = a.LoginResponse()
    empty_challenge.challenge.SetInParent()
    s["auth.LoginResponse.empty_challenge"] = empty_challenge
    s["auth.RefreshRequest"] = a.RefreshRequest(refresh_token="rt", client_type=1)
    s["auth.RefreshResponse"] = a.RefreshResponse(tokens=a.AuthTokens(
        refresh_token="r", access_expires_at=i64min))

    s["gateway.ConnectVpnRequest"] = g.ConnectVpnRequest(public_key=bytes(range(32)))
    s["gateway.ConnectVpnResponse"] = g.ConnectVpnResponse(wg_config=g.WireGuardConfig(
        address=bytes([10, 8, 0, 2]), pubkey=bytes(range(0xE0, 0x100)),
        endpoint_address="vpn.example.net", endpoint_port=51820))
    s["gateway.GetMyIpResponse"] = g.GetMyIpResponse(ip="198.51.100.1")

    s["disco.ListGatewaysRequest"] = d.ListGatewaysRequest(region="us", min_capacity=50)
    s["disco.ListGatewaysResponse"] = d.ListGatewaysResponse(gateways=[
        d.GatewaySummary(gateway_id="de-1", region="eu", capacity=7, status="online",
                         public_api_address="https://de-1"),
        d.GatewaySummary(gateway_id="x", capacity=u32max),
    ])

    s["info.GetProfileResponse"] = i.GetProfileResponse(profile=i.Profile(
        email="a@example.com", display_name="Ana", preferences='{"theme":"dark"}'))

    s["pay.GetActiveSubscriptionResponse"] = p.GetActiveSubscriptionResponse(
        has_subscription=True, subscription_id="sub-1", variant_id="var-2", provider="stripe",
        status="active", current_period_end=-1, is_recurring=True, variant_name="Pro yearly")
    return s


def to_token(data):
    return ".".join(f"{b:02X}" for b in data) or "-"


def from_token(token):
    return b"" if token == "-" else bytes(int(x, 16) for x in token.split("."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--python-out", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.python_out)
    samples = build_samples()
    problems = []

    # 1. Our encodings, read by the generated classes.
    emitted = subprocess.run([args.tool, "emit"], check=True, capture_output=True, text=True).stdout
    seen = set()
    for line in emitted.splitlines():
        sid, token = line.split()
        seen.add(sid)
        expected = samples.get(sid)
        if expected is None:
            problems.append(f"{sid}: no Python sample")
            continue
        data = from_token(token)
        got = type(expected).FromString(data)
        if got != expected:
            problems.append(f"{sid}: decodes to {got!r}, expected {expected!r}")
        own = expected.SerializeToString(deterministic=True)
        if data != own:
            problems.append(f"{sid}: bytes {to_token(data)} differ from {to_token(own)}")
    for sid in samples.keys() - seen:
        problems.append(f"{sid}: not emitted by the C++ side")

    # 2. The generated classes' encodings, read by our decoder.
    feed = "".join(f"{sid} {to_token(m.SerializeToString())}\n" for sid, m in samples.items())
    checked = subprocess.run([args.tool, "check"], input=feed, capture_output=True, text=True)
    if checked.returncode != 0:
        problems.append("C++ side: " + (checked.stdout + checked.stderr).strip())

    for p in problems:
        print("MISMATCH", p)
    print(f"{len(samples)} samples, {len(problems)} mismatches")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
