"""The console as the service serves it: the page for signed-in callers, its
files for anyone, all from inside the executable."""
import gzip
import os
import re
import struct

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST = os.path.join(ROOT, "web", "dist")
USER = {"X-HC-User-ID": "alice"}
IMMUTABLE = "public, max-age=31536000, immutable"
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
          "img-src 'self' data:; base-uri 'none'; form-action 'none'")


def built(name):
    with open(os.path.join(DIST, name), "rb") as f:
        return f.read()


def asset_names():
    """The script module and the style sheet that the page shell names."""
    page = built("index.html").decode()
    script = re.search(r'<script type="module" crossorigin src="/assets/([^"]+\.js)"', page).group(1)
    style = re.search(r'<link rel="stylesheet" crossorigin href="/assets/([^"]+\.css)"', page).group(1)
    return script, style


@pytest.fixture
def served(shared_brevant):
    return shared_brevant


@pytest.mark.parametrize("path", ["/", "/settings", "/index.html", "/api/routes/abc", "/a/b/c?x=1"])
def test_page_for_signed_in_caller_on_every_catch_all_path(served, path):
    status, headers, body = served.request("GET", path, headers=USER)
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert headers["Content-Security-Policy"] == POLICY
    assert body == built("index.html")
    assert "Last-Modified" not in headers and "ETag" not in headers


def test_page_head_has_the_headers_and_no_body(served):
    get = served.request("GET", "/", headers=USER)
    status, headers, body = served.request("HEAD", "/", headers=USER)
    assert status == 200 and body == b""
    for name in ("Content-Type", "Cache-Control", "Content-Security-Policy", "Content-Length"):
        assert headers[name] == get[1][name]


@pytest.mark.parametrize("headers", [{}, {"X-HC-User-ID": "  "}, {"X-HC-Device-PeerID": "p"}])
def test_page_without_identity_is_401_json_without_page_headers(served, headers):
    status, got, body = served.request("GET", "/", headers=headers)
    assert status == 401
    assert got["Content-Type"] == "application/json; charset=utf-8"
    assert got["Cache-Control"] == "no-store"
    assert "Content-Security-Policy" not in got
    assert body == b'{"code":"unauthorized","error":"Zorvane authentication is required"}\n'


def test_post_to_page_is_405(served):
    status, headers, body = served.request("POST", "/", headers=USER, body=b"{}")
    assert status == 405
    assert headers["Allow"] == "GET, HEAD"
    assert body == b"Method Not Allowed\n"


def test_script_and_style_sheet_are_public_with_their_types(served):
    script, style = asset_names()
    for name, content_type in ((script, "text/javascript; charset=utf-8"), (style, "text/css; charset=utf-8")):
        status, headers, body = served.request("GET", "/assets/" + name)
        assert status == 200
        assert headers["Content-Type"] == content_type
        assert headers["Accept-Ranges"] == "bytes"
        assert int(headers["Content-Length"]) == len(body)
        assert body == built("assets/" + name)
        assert headers["Cache-Control"] == IMMUTABLE
        assert headers["Vary"] == "Accept-Encoding"
        assert "Content-Encoding" not in headers
        assert "Last-Modified" not in headers and "ETag" not in headers


@pytest.mark.parametrize("accept,encoded", [
    ("gzip, deflate, br, zstd", True),
    ("x-gzip", True),
    ("*", True),
    ("gzip;q=0.5, identity;q=0.8", False),
    ("gzip;q=0", False),
    ("br", False),
    ("identity", False),
    ("", False),
])
def test_script_and_style_sheet_gzip_encoded_when_accepted(served, accept, encoded):
    for name in asset_names():
        status, headers, body = served.request("GET", "/assets/" + name, headers={"Accept-Encoding": accept})
        whole = built("assets/" + name)
        assert status == 200
        assert headers["Vary"] == "Accept-Encoding"
        assert headers["Cache-Control"] == IMMUTABLE
        assert int(headers["Content-Length"]) == len(body)
        assert headers["Content-Type"] in ("text/javascript; charset=utf-8", "text/css; charset=utf-8")
        if encoded:
            assert headers["Content-Encoding"] == "gzip"
            # Byte ranges count in the file as it is: this reply offers none.
            assert "Accept-Ranges" not in headers
            assert gzip.decompress(body) == whole
            assert len(body) < len(whole) / 2
        else:
            assert "Content-Encoding" not in headers
            assert headers["Accept-Ranges"] == "bytes"
            assert body == whole


def test_gzip_head_announces_the_encoded_length(served):
    script, _ = asset_names()
    _, _, encoded = served.request("GET", "/assets/" + script, headers={"Accept-Encoding": "gzip"})
    status, headers, body = served.request("HEAD", "/assets/" + script, headers={"Accept-Encoding": "gzip"})
    assert status == 200 and body == b""
    assert headers["Content-Encoding"] == "gzip"
    assert int(headers["Content-Length"]) == len(encoded)


def test_range_gets_the_bytes_as_they_are_even_when_gzip_is_accepted(served):
    script, _ = asset_names()
    whole = built("assets/" + script)
    status, headers, body = served.request("GET", "/assets/" + script,
                                           headers={"Range": "bytes=10-19", "Accept-Encoding": "gzip"})
    assert status == 206
    assert "Content-Encoding" not in headers
    assert headers["Content-Range"] == f"bytes 10-19/{len(whole)}"
    assert headers["Vary"] == "Accept-Encoding"
    assert body == whole[10:20]


@pytest.mark.parametrize("path,status,caching", [
    ("/icon.png", 200, "no-cache"),
    ("/assets/missing.js", 404, None),
    ("/assets/", 200, None),
])
def test_only_hashed_files_are_kept_for_good(served, path, status, caching):
    got, headers, _ = served.request("GET", path, headers={"Accept-Encoding": "gzip"})
    assert got == status
    assert headers.get("Cache-Control") == caching
    assert "Content-Encoding" not in headers


def test_icon_is_a_500_square_rgba_png_revalidated_on_every_use(served):
    status, headers, body = served.request("GET", "/icon.png")
    assert status == 200
    assert headers["Content-Type"] == "image/png"
    assert headers["Cache-Control"] == "no-cache"
    assert body == built("icon.png")
    assert body[:8] == b"\x89PNG\r\n\x1a\n" and body[12:16] == b"IHDR"
    width, height, depth, colour = struct.unpack(">IIBB", body[16:26])
    assert (width, height, depth, colour) == (500, 500, 8, 6)


def test_asset_head_has_length_and_no_body(served):
    script, _ = asset_names()
    status, headers, body = served.request("HEAD", "/assets/" + script)
    assert status == 200 and body == b""
    assert int(headers["Content-Length"]) == len(built("assets/" + script))


def test_single_and_multiple_ranges(served):
    script, _ = asset_names()
    whole = built("assets/" + script)
    status, headers, body = served.request("GET", "/assets/" + script, headers={"Range": "bytes=10-19"})
    assert status == 206
    assert headers["Content-Range"] == f"bytes 10-19/{len(whole)}"
    assert body == whole[10:20]

    status, headers, body = served.request("GET", "/assets/" + script, headers={"Range": "bytes=0-4,-5"})
    assert status == 206
    boundary = headers["Content-Type"].split("boundary=")[1]
    assert headers["Content-Type"].startswith("multipart/byteranges; boundary=")
    parts = body.split(b"--" + boundary.encode())
    assert parts[-1] == b"--\r\n"
    assert whole[:5] in parts[1] and f"bytes 0-4/{len(whole)}".encode() in parts[1]
    assert whole[-5:] in parts[2]


@pytest.mark.parametrize("ranges", [
    ",".join(["0-0"] * 16000),                           # one byte asked for 16,000 times
    ",".join(f"{2 * i}-{2 * i}" for i in range(17)),    # 17 bytes apart from each other
    "0-99,50-149",                                       # overlapping
])
def test_many_or_overlapping_ranges_get_the_whole_file(served, ranges):
    # Anyone may ask, without identity: a reply of many small parts would
    # cost far more than the file it cuts up.
    script, _ = asset_names()
    whole = built("assets/" + script)
    status, headers, body = served.request("GET", "/assets/" + script, headers={"Range": "bytes=" + ranges})
    assert status == 200
    assert "Content-Range" not in headers
    assert body == whole


def test_unsatisfiable_range_is_416(served):
    script, _ = asset_names()
    size = len(built("assets/" + script))
    status, headers, _ = served.request("GET", "/assets/" + script, headers={"Range": f"bytes={size}-"})
    assert status == 416
    assert headers["Content-Range"] == f"bytes */{size}"


# Escaped dot segments pass the router's clean-up; the page shell they
# would reach is served only with identity, never from the file server.
@pytest.mark.parametrize("path", ["/assets/missing.js", "/assets/sub/x.css", "/assets/%2e%2e/index.html.x",
                                  "/assets/..%2Ficon.png.gz", "/assets/%2e%2e%2f%2e%2e%2fetc/passwd",
                                  "/assets/%2e%2e/", "/assets/..%2f", "/assets/%2E%2E", "/assets/%2e/",
                                  "/assets/%2e%2e/icon.png"])
def test_missing_file_is_404_text(served, path):
    status, headers, body = served.request("GET", path)
    assert status == 404
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body == b"404 page not found\n"


def test_assets_directory_is_listed_in_name_order(served):
    status, headers, body = served.request("GET", "/assets/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    links = re.findall(r'<a href="([^"]+)">', body.decode())
    assert links == sorted(os.listdir(os.path.join(DIST, "assets")))
    assert set(links) == set(asset_names())


@pytest.mark.parametrize("path,location", [("/assets/index.html", "./"), ("/assets", "/assets/")])
def test_redirects(served, path, location):
    status, headers, _ = served.request("GET", path)
    assert status == 301
    assert headers["Location"] == location
