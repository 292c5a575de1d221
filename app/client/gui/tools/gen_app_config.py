#!/usr/bin/env python3
"""Checks the desktop program's configuration files and writes them as a C++ header.

    gen_app_config.py <gui source folder> <output header>

Reads config/app.json, config/capabilities/<name>.json, config/permissions.json and the
content-security-policy file. Any fault (missing key, wrong type, a capability naming an unknown
window or permission, a policy without its {script_hashes} placeholder) fails the build with a
message naming the file and the key.
"""
import json
import re
import sys
from pathlib import Path


def fail(path, message):
    sys.exit(f"{path}: {message}")


def load(path):
    try:
        return json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        fail(path, f"cannot be read: {e}")


def need(obj, key, kind, path):
    if not isinstance(obj, dict) or key not in obj:
        fail(path, f"missing key '{key}'")
    value = obj[key]
    if kind is int and isinstance(value, bool):
        fail(path, f"'{key}' must be {kind.__name__}")
    if not isinstance(value, kind):
        fail(path, f"'{key}' must be {kind.__name__}")
    return value


def cxx(text):
    return json.dumps(text, ensure_ascii=False)


def main():
    root = Path(sys.argv[1])
    out = Path(sys.argv[2])
    app_path = root / "config/app.json"
    app = load(app_path)

    product = need(app, "productName", str, app_path)
    version = need(app, "version", str, app_path)
    m = re.fullmatch(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)", version)
    if not m:
        fail(app_path, f"'version' {version!r} is not a semantic version")
    identifier = need(app, "identifier", str, app_path)
    if not re.fullmatch(r"[a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*){3}", identifier):
        fail(app_path, f"'identifier' {identifier!r} is not a reverse-domain name of four lower-case labels")
    package = need(app, "package", dict, app_path)
    dev_url = need(need(app, "build", dict, app_path), "devUrl", str, app_path)
    if not dev_url.startswith("http://localhost:") and not dev_url.startswith("http://127.0.0.1:"):
        fail(app_path, "'build.devUrl' must be a loopback address")

    windows = need(app, "windows", list, app_path)
    if len(windows) != 1:
        fail(app_path, "'windows' must declare exactly one window")
    w = windows[0]
    win = {k: need(w, k, int, app_path) for k in ("width", "height", "minWidth", "minHeight")}
    for k in ("label", "title", "url"):
        win[k] = need(w, k, str, app_path)
    for k in ("resizable", "center", "visible"):
        win[k] = need(w, k, bool, app_path)
    if win["minWidth"] > win["width"] or win["minHeight"] > win["height"]:
        fail(app_path, "the window's minimum size exceeds its initial size")

    for icon in need(app, "icons", list, app_path) + [need(app, "windowIcon", str, app_path)]:
        if not (root / icon).is_file():
            fail(app_path, f"icon {icon!r} does not exist")
    tray = need(app, "tray", dict, app_path)
    tooltip = need(tray, "tooltip", str, app_path)

    security = need(app, "security", dict, app_path)
    csp_path = root / need(security, "csp", str, app_path)
    try:
        csp_lines = csp_path.read_text(encoding="utf-8").split("\n")
    except OSError as e:
        fail(csp_path, f"cannot be read: {e}")
    if len(csp_lines) != 2 or csp_lines[1] != "" or not csp_lines[0]:
        fail(csp_path, "must hold exactly one line")
    csp = csp_lines[0]
    if csp.count("{script_hashes}") != 1:
        fail(csp_path, "must name {script_hashes} exactly once")

    catalogue_path = root / "config/permissions.json"
    catalogue = load(catalogue_path)
    sets = {}
    for plugin, manifest in catalogue.items():
        default = need(manifest, "default", list, catalogue_path)
        if not all(isinstance(c, str) for c in default):
            fail(catalogue_path, f"'{plugin}.default' must list texts")
        sets[f"{plugin}:default"] = (plugin, default)

    def resolve(permission, seen, path):
        if permission in seen:
            fail(path, f"permission set {permission!r} includes itself")
        if permission not in sets:
            fail(path, f"unknown permission {permission!r}")
        plugin, entries = sets[permission]
        names = []
        for entry in entries:
            if entry in sets:
                names += resolve(entry, seen | {permission}, path)
            elif plugin.startswith("core:"):
                names.append(f"plugin:{plugin[len('core:'):]}|{entry}")
            else:
                fail(path, f"{permission!r} names {entry!r}, which the catalogue does not define")
        return names

    allowed = {}
    for cap_name in need(security, "capabilities", list, app_path):
        cap_path = root / f"config/capabilities/{cap_name}.json"
        cap = load(cap_path)
        if need(cap, "identifier", str, cap_path) != cap_name:
            fail(cap_path, f"'identifier' must be {cap_name!r}")
        cap_windows = need(cap, "windows", list, cap_path)
        for label in cap_windows:
            if label != win["label"]:
                fail(cap_path, f"window {label!r} is not declared in {app_path}")
        for permission in need(cap, "permissions", list, cap_path):
            for name in resolve(permission, set(), cap_path):
                allowed.setdefault(name, set()).update(cap_windows)
    if not allowed:
        fail(app_path, "the capabilities grant nothing")
    window_sets = {tuple(sorted(v)) for v in allowed.values()}
    if len(window_sets) != 1:
        fail(app_path, "every grant must name the same windows")
    grant_windows = sorted(window_sets.pop())

    lines = [
        "// Generated from config/ by tools/gen_app_config.py. Do not edit.",
        "#pragma once",
        "#include <array>",
        "#include <string_view>",
        "",
        "namespace qorvane::gui::generated {",
        "",
        f"inline constexpr std::string_view kProductName = {cxx(product)};",
        f"inline constexpr std::string_view kVersion = {cxx(version)};",
        f"inline constexpr int kVersionMajor = {m.group(1)};",
        f"inline constexpr int kVersionMinor = {m.group(2)};",
        f"inline constexpr int kVersionPatch = {m.group(3)};",
        f"inline constexpr std::string_view kIdentifier = {cxx(identifier)};",
        f"inline constexpr std::string_view kPackageName = {cxx(need(package, 'name', str, app_path))};",
        f"inline constexpr std::string_view kAuthors = {cxx(need(package, 'authors', str, app_path))};",
        f"inline constexpr std::string_view kDescription = {cxx(need(package, 'description', str, app_path))};",
        f"inline constexpr std::string_view kDevUrl = {cxx(dev_url)};",
        f"inline constexpr std::string_view kTrayTooltip = {cxx(tooltip)};",
        "",
        "struct WindowConfig {",
        "  std::string_view label, title, url;",
        "  int width, height, min_width, min_height;",
        "  bool resizable, center, visible;",
        "};",
        f"inline constexpr WindowConfig kMainWindow{{{cxx(win['label'])}, {cxx(win['title'])}, {cxx(win['url'])}, "
        f"{win['width']}, {win['height']}, {win['minWidth']}, {win['minHeight']}, "
        f"{str(win['resizable']).lower()}, {str(win['center']).lower()}, {str(win['visible']).lower()}}};",
        "",
        "// The page's content security policy; {script_hashes} stands for the build's script hashes.",
        f"inline constexpr std::string_view kCspTemplate = {cxx(csp)};",
        "",
        "// Plugin operations the capabilities allow, sorted; each granted to the windows below,",
        "// for the program's own content only.",
        f"inline constexpr std::array<std::string_view, {len(allowed)}> kAllowedOperations{{",
    ]
    lines += [f"    {cxx(n)}," for n in sorted(allowed)]
    lines += [
        "};",
        f"inline constexpr std::array<std::string_view, {len(grant_windows)}> kGrantWindowPatterns{{"
        + ", ".join(cxx(x) for x in grant_windows) + "};",
        "",
        "}  // namespace qorvane::gui::generated",
        "",
    ]
    text = "\n".join(lines)
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
