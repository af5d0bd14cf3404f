"""Shared helpers of the network page suites: a logged-in client, REST tokens,
a device without VPNs, multipart bodies, a wait for a condition and a small
reader of the pages' HTML."""

import html.parser
import subprocess
import time
import uuid

PASSWORD = "correct horse"
TOKENS = "/etc/korvane/vesk_web/tokens"
BOUNDARY = "e2eBoundary7MA4YWxk"


def crypt(password, salt="saltsalt"):
    out = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"],
                         input=password.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


def registered(device):
    device.stub("get_pw_hash.sh", stdout=crypt(PASSWORD) + "\n")
    return device


def without_vpns(device):
    """Registered, with the VPN helpers answering as where no VPN is set up."""
    registered(device)
    device.stub("vpn_info.sh", stdout="")
    device.stub("get_address.sh", stdout=";;;\n")
    for script in ("vpn_delete.sh", "vpn_setup.sh", "podman.sh"):
        device.stub(script)
    return device


def multipart(parts, boundary=BOUNDARY):
    """parts: (name, value) for a text part, (name, file name or None, bytes)
    for a file part."""
    out = b""
    for p in parts:
        name = p[0]
        if len(p) == 2:
            head = f'Content-Disposition: form-data; name="{name}"'
            data = p[1].encode() if isinstance(p[1], str) else p[1]
        else:
            head = f'Content-Disposition: form-data; name="{name}"'
            if p[1] is not None:
                head += f'; filename="{p[1]}"'
            head += "\r\nContent-Type: application/octet-stream"
            data = p[2]
        out += f"--{boundary}\r\n{head}\r\n\r\n".encode() + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


def logged_in(srv):
    c = srv.client()
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top"), r
    return c


def wait_for(predicate, timeout=60):
    """Polls until `predicate` holds; False when the time is up."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def token(device, *permissions):
    """A token file granting exactly `permissions`; returns its header."""
    t = str(uuid.uuid4())
    perms = ",".join(f'"{p}"' for p in permissions)
    device.write(f"{TOKENS}/{t}.token", '{"permissions":[' + perms + ']}')
    return {"Authorization": "Bearer " + t}


class Element:
    def __init__(self, tag, attrs):
        self.tag = tag
        self.attrs = dict(attrs)
        self.text = ""
        self.children = []

    def get(self, name, default=None):
        return self.attrs.get(name, default)

    def classes(self):
        return (self.get("class") or "").split()

    def find_all(self, tag=None, **attrs):
        out = []
        for c in self.children:
            if (tag is None or c.tag == tag) and all(c.get(k) == v for k, v in attrs.items()):
                out.append(c)
            out.extend(c.find_all(tag, **attrs))
        return out

    def find(self, tag=None, **attrs):
        found = self.find_all(tag, **attrs)
        return found[0] if found else None

    def all_text(self):
        return self.text + "".join(c.all_text() + c.tail for c in self.children)


VOID = {"input", "br", "hr", "img", "meta", "link"}


class _Parser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("document", {})
        self.root.tail = ""
        self.stack = [self.root]

    def handle_starttag(self, tag, attrs):
        el = Element(tag, attrs)
        el.tail = ""
        self.stack[-1].children.append(el)
        if tag not in VOID:
            self.stack.append(el)

    def handle_startendtag(self, tag, attrs):
        el = Element(tag, attrs)
        el.tail = ""
        self.stack[-1].children.append(el)

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, 0, -1):
            if self.stack[i].tag == tag:
                del self.stack[i:]
                return

    def handle_data(self, data):
        top = self.stack[-1]
        if top.children:
            top.children[-1].tail += data
        else:
            top.text += data


def parse(text):
    p = _Parser()
    p.feed(text)
    p.close()
    return p.root


def content(text):
    """The page's content division (the frame's side menu left out)."""
    return parse(text).find("div", **{"class": "contents"})


def cells(row):
    return [td.all_text().strip() for td in row.find_all("td")]
