"""A stand-in for the code-hosting service's release API on 127.0.0.1, for the update tests: the
release records of /repos/<owner>/<repo>/releases/latest and /repos/<owner>/<repo>/releases/tags/<tag>,
and asset downloads that answer with a 302 to a second server holding the files, as the real service
sends its downloads elsewhere. Every request is recorded with its headers (the User-Agent among them).

    from release_api import ReleaseApi, Asset

    with ReleaseApi() as api:
        api.publish("Lunor-Varek-Network/karvo", "v0.2.0", [Asset("karvo-x86_64-unknown-linux-gnu", data)])
        env = {"KARVO_RELEASE_API_URL": api.base}
        ... api.paths() ... api.user_agents() ...
"""

import dataclasses
import hashlib
import json

from http_support import Route, RoutedServer


@dataclasses.dataclass
class Asset:
    """One file of a release. `size` is what the record says (default: the real size); `served`
    replaces the bytes actually sent (a short download, say); `url` replaces the record's download
    URL (a file elsewhere)."""
    name: str
    data: bytes
    size: int = None
    served: bytes = None
    url: str = None


def sha256_asset(asset, digest=None):
    """The "<name>.sha256" companion of an asset, as sha256sum writes it (or with another digest)."""
    digest = digest or hashlib.sha256(asset.data).hexdigest()
    return Asset(asset.name + ".sha256", f"{digest}  {asset.name}\n".encode())


class ReleaseApi:
    """`tls=(certfile, keyfile)` serves the records over HTTPS; the files stay on plain http."""

    def __init__(self, tls=None):
        self.api = RoutedServer(tls=tls)
        self.files = RoutedServer()
        self.base = self.api.url()

    def __enter__(self):
        self.api.__enter__()
        self.files.__enter__()
        return self

    def __exit__(self, *exc):
        self.files.__exit__(*exc)
        self.api.__exit__(*exc)

    def record(self, repo, tag, assets, name="Release", draft=False, prerelease=False):
        """The release record as the real API shapes it, with keys karvo does not read around the
        ones it does."""
        return {
            "url": f"{self.base}/repos/{repo}/releases/1",
            "id": 1,
            "author": {"login": "release-bot", "id": 7, "site_admin": False},
            "tag_name": tag,
            "target_commitish": "main",
            "name": name,
            "draft": draft,
            "prerelease": prerelease,
            "created_at": "2024-05-01T10:00:00Z",
            "published_at": "2024-05-01T10:05:00Z",
            "assets": [
                {
                    "id": i + 1,
                    "name": a.name,
                    "label": None,
                    "content_type": "application/octet-stream",
                    "size": len(a.data) if a.size is None else a.size,
                    "download_count": 3,
                    "browser_download_url": a.url or f"{self.base}/download/{repo}/{tag}/{a.name}",
                }
                for i, a in enumerate(assets)
            ],
            "body": "Notes",
        }

    def publish(self, repo, tag, assets, latest=True, tag_route=True, body=None, status=200, **record):
        """Serves the release at its tag (and as the latest); `body` replaces the record's JSON text,
        `status` answers both routes with that status instead."""
        text = body if body is not None else json.dumps(self.record(repo, tag, assets, **record)).encode()
        route = Route(status=status, body=text if status == 200 else b'{"message": "error"}',
                      headers={"Content-Type": "application/json"})
        if latest:
            self.api.routes[f"/repos/{repo}/releases/latest"] = route
        if tag_route:
            self.api.routes[f"/repos/{repo}/releases/tags/{tag}"] = route
        for a in assets:
            path = f"/{repo}/{tag}/{a.name}"
            self.api.routes[f"/download{path}"] = Route(redirect=self.files.url(path))
            self.files.routes[path] = Route(body=a.data if a.served is None else a.served,
                                            headers={"Content-Type": "application/octet-stream"})

    def fail(self, repo, status):
        """The latest release of `repo` answers with `status` (403 for an exceeded rate limit)."""
        self.api.routes[f"/repos/{repo}/releases/latest"] = Route(status=status, body=b'{"message": "no"}')

    def paths(self):
        return self.api.paths()

    def downloads(self):
        return self.files.paths()

    def user_agents(self):
        return {r.headers.get("User-Agent") for r in self.api.requests + self.files.requests}
