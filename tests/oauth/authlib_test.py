"""The OpenID provider through Debian's authlib, a relying-party library
written elsewhere: its OAuth2Session with PKCE and a nonce builds the request
and trades the code, and its JOSE and CodeIDToken validate the ID token (the
signature against the served JWKS, iss, aud, exp, nonce, at_hash, auth_time
against max_age). The user's side is a requests session that fills in the
server's own sign-in and consent forms, with the test's own PAM stack (the
checker of tests/pam) and a password made for this run.

Run by CTest with /usr/bin/python3 inside a package root of its own:
KEYWARDEN_BIN, KEYWARDEN_TARGET_DIR and KEYWARDEN_PAM_CHECKER name the build's
command, the root and the checker.
"""

import base64
import hashlib
import html.parser
import json
import os
import secrets
import socket
import subprocess
import time
import unittest
import urllib.parse

import requests
from authlib.common.security import generate_token
from authlib.integrations.requests_client import OAuth2Session
from authlib.jose import JsonWebKey, jwt
from authlib.jose.errors import BadSignatureError, JoseError
from authlib.oidc.core import CodeIDToken

BIN = os.environ["KEYWARDEN_BIN"]
ROOT = os.environ["KEYWARDEN_TARGET_DIR"]
CHECKER = os.environ["KEYWARDEN_PAM_CHECKER"]
PASSWORD = secrets.token_urlsafe(18)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keywarden(*args):
    return subprocess.run([BIN, *args], check=True, capture_output=True, text=True).stdout


def call(api, method, *params):
    reply = json.loads(keywarden("call", f"KOVA.OAUTH.{api}", "1", method, *params))
    assert reply["success"], reply
    return reply["data"]


class Forms(html.parser.HTMLParser):
    """The fields of the page's form: hidden inputs and their values."""

    def __init__(self):
        super().__init__()
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "hidden":
            self.fields[a["name"]] = a.get("value", "")


def form_fields(page):
    parser = Forms()
    parser.feed(page)
    return parser.fields


class Browser:
    """The user's side: follows the server's redirects until the callback,
    filling in the sign-in and consent forms on the way."""

    def __init__(self, issuer, callback):
        self.http = requests.Session()
        self.issuer = issuer
        self.callback = callback
        self.pages = []

    def follow(self, url, data=None):
        reply = (self.http.post(url, data=data, allow_redirects=False) if data is not None
                 else self.http.get(url, allow_redirects=False))
        while reply.status_code in (302, 303):
            location = urllib.parse.urljoin(reply.url, reply.headers["Location"])
            if location.startswith(self.callback):
                return location
            reply = self.http.get(location, allow_redirects=False)
        return reply

    def authorize(self, url):
        self.pages = []
        answer = self.follow(url)
        endpoint = self.issuer + "/oauth/authorize"
        while not isinstance(answer, str):
            assert answer.status_code == 200, answer.text
            fields = form_fields(answer.text)
            if 'name="password"' in answer.text:
                self.pages.append("signin")
                fields.update(username="alice", password=PASSWORD, action="signin")
            else:
                self.pages.append("consent")
                fields.update(action="allow")
            answer = self.follow(endpoint, fields)
        return answer


class AuthlibOpenIdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        keywarden("init")
        pam_dir = os.path.join(ROOT, "pam-test")
        os.makedirs(pam_dir, exist_ok=True)
        accounts = os.path.join(pam_dir, "accounts")
        with open(accounts, "w") as f:
            f.write(f"alice {hashlib.sha256(PASSWORD.encode()).hexdigest()}\n")
        os.chmod(accounts, 0o600)
        with open(os.path.join(ROOT, "etc", "pam.d", "keywarden"), "w") as f:
            f.write(f"auth required pam_exec.so expose_authtok quiet {CHECKER} {accounts}\n"
                    "account required pam_permit.so\n")
        port, admin = free_port(), free_port()
        cls.server = subprocess.Popen(
            [BIN, "serve", "--listen", f"127.0.0.1:{port}", "--admin-listen", f"127.0.0.1:{admin}",
             "--workers", "2"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.issuer = f"http://127.0.0.1:{port}"
        deadline = time.time() + 20
        while True:
            try:
                requests.get(cls.issuer + "/.well-known/openid-configuration", timeout=1)
                break
            except requests.ConnectionError:
                if time.time() > deadline or cls.server.poll() is not None:
                    raise
                time.sleep(0.1)
        cls.callback = "http://127.0.0.1:9/cb"  # never reached: the browser stops before it
        client = call("Client", "add", f"redirect_uri={json.dumps(cls.callback)}",
                      'scope="openid profile"', 'display_name="Dashboard"')
        cls.client_id, cls.secret = client["client_id"], client["client_secret"]
        cls.metadata = requests.get(cls.issuer + "/.well-known/openid-configuration").json()

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)

    def session(self):
        return OAuth2Session(self.client_id, self.secret, scope="openid profile",
                             redirect_uri=self.callback, code_challenge_method="S256",
                             token_endpoint_auth_method="client_secret_basic")

    def keys(self):
        return JsonWebKey.import_key_set(requests.get(self.metadata["jwks_uri"]).json())

    def validated(self, token, nonce, max_age=None):
        claims = jwt.decode(
            token["id_token"], self.keys(), claims_cls=CodeIDToken,
            claims_options={"iss": {"essential": True, "value": self.issuer},
                            "aud": {"essential": True, "value": self.client_id}},
            claims_params={"nonce": nonce, "access_token": token["access_token"],
                           "client_id": self.client_id, "max_age": max_age})
        claims.validate(leeway=5)
        return claims

    def test_code_flow_userinfo_refresh_and_a_tampered_token(self):
        oauth = self.session()
        verifier, nonce = generate_token(48), generate_token(20)
        url, state = oauth.create_authorization_url(
            self.metadata["authorization_endpoint"], nonce=nonce, code_verifier=verifier,
            max_age=300)
        browser = Browser(self.issuer, self.callback)
        answer = browser.authorize(url)
        self.assertEqual(browser.pages[0], "signin")  # consent too, unless the other test gave it
        token = oauth.fetch_token(self.metadata["token_endpoint"], authorization_response=answer,
                                  code_verifier=verifier, state=state)
        claims = self.validated(token, nonce, max_age=300)
        self.assertEqual(claims["amr"], ["pwd"])
        self.assertEqual(claims["preferred_username"], "alice")

        info = oauth.get(self.metadata["userinfo_endpoint"]).json()
        self.assertEqual(info["sub"], claims["sub"])
        self.assertEqual(info["preferred_username"], claims["preferred_username"])

        refreshed = oauth.refresh_token(self.metadata["token_endpoint"])
        again = jwt.decode(refreshed["id_token"], self.keys())
        self.assertEqual(again["sub"], claims["sub"])
        self.assertEqual(again["auth_time"], claims["auth_time"])

        # The library refuses a payload changed after signing, so the
        # validation above is a real check.
        head, payload, signature = token["id_token"].split(".")
        changed = json.loads(_b64decode(payload))
        changed["sub"] = "someone-else"
        forged = ".".join([head, _b64encode(json.dumps(changed).encode()), signature])
        with self.assertRaises(BadSignatureError):
            jwt.decode(forged, self.keys())

        # A second sign-in in the same browser: no password, no consent.
        oauth = self.session()
        verifier, nonce = generate_token(48), generate_token(20)
        url, state = oauth.create_authorization_url(
            self.metadata["authorization_endpoint"], nonce=nonce, code_verifier=verifier)
        answer = browser.authorize(url)
        self.assertEqual(browser.pages, [])
        token = oauth.fetch_token(self.metadata["token_endpoint"], authorization_response=answer,
                                  code_verifier=verifier, state=state)
        self.assertEqual(self.validated(token, nonce)["sub"], claims["sub"])

    def test_a_wrong_nonce_is_refused_by_the_library(self):
        oauth = self.session()
        verifier, nonce = generate_token(48), generate_token(20)
        url, state = oauth.create_authorization_url(
            self.metadata["authorization_endpoint"], nonce=nonce, code_verifier=verifier)
        answer = Browser(self.issuer, self.callback).authorize(url)
        token = oauth.fetch_token(self.metadata["token_endpoint"], authorization_response=answer,
                                  code_verifier=verifier, state=state)
        with self.assertRaises(JoseError):
            self.validated(token, "another-nonce")


def _b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _b64encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


if __name__ == "__main__":
    unittest.main(verbosity=2)
