"""Stand-ins for networksetup and route, driven by files in $TAMBERLOW_FAKE_MAC_TOOLS.

settings.json  {"interface": "en0" or null (no default route), "services": [service, ...]}
               service: {"name", "device", "disabled", "web", "secure", "bypass",
                         "autoProxyUrl", "autoProxyEnabled", "autoDiscovery"}
               web/secure: {"enabled", "server", "port", "authenticated"}
faults.json    optional: {"fail": {"argument": "-setsecurewebproxy", "message": "..."},
                          "ignoreWrites": true,
                          "killParentAt": N, "killWhen": "before" | "after"}
log            one JSON array per run: the tool's name and its arguments
runs           the number of runs so far (both tools), counted from 1

A run with killParentAt equal to its number sends SIGKILL to the process that started it: before
carrying the command out (which then is not carried out) or after.
"""

import fcntl
import json
import os
import signal
import sys


def folder_file(name):
    return os.path.join(os.environ["TAMBERLOW_FAKE_MAC_TOOLS"], name)


def load(name, default):
    try:
        with open(folder_file(name), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save_settings(settings):
    path = folder_file("settings.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(json.dumps(settings, indent=2, sort_keys=True, ensure_ascii=False))
    os.replace(path + ".tmp", path)


def yes_no(flag):
    return "Yes" if flag else "No"


def find_service(settings, name):
    for service in settings["services"]:
        if service["name"] == name:
            return service
    return None


def networksetup(args, settings, faults):
    """Returns (exit code, stdout, stderr, settings changed)."""
    if not args:
        return 1, "", "Usage: networksetup -command\n", False
    command = args[0]
    fail = faults.get("fail")
    if fail and fail.get("argument") == command:
        return 1, "", fail.get("message", "** Error: failed.") + "\n", False

    if command == "-listnetworkserviceorder":
        out = ["An asterisk (*) denotes that a network service is disabled."]
        for index, service in enumerate(settings["services"], start=1):
            marker = "*" if service.get("disabled") else str(index)
            out.append("(%s) %s" % (marker, service["name"]))
            out.append("(Hardware Port: %s, Device: %s)" % (service["name"], service["device"]))
            out.append("")
        return 0, "\n".join(out) + "\n", "", False

    if len(args) < 2:
        return 1, "", "** Error: The parameters were not valid.\n", False
    service = find_service(settings, args[1])
    if service is None:
        return 1, "", "** Error: %s is not a recognized network service.\n" % args[1], False
    rest = args[2:]
    kind = {"-getwebproxy": "web", "-getsecurewebproxy": "secure",
            "-setwebproxy": "web", "-setsecurewebproxy": "secure",
            "-setwebproxystate": "web", "-setsecurewebproxystate": "secure"}.get(command)

    if command in ("-getwebproxy", "-getsecurewebproxy"):
        proxy = service[kind]
        return 0, ("Enabled: %s\nServer: %s\nPort: %d\nAuthenticated Proxy Enabled: %d\n"
                   % (yes_no(proxy["enabled"]), proxy["server"], proxy["port"],
                      1 if proxy["authenticated"] else 0)), "", False
    if command == "-getproxybypassdomains":
        if not service["bypass"]:
            return 0, "There aren't any bypass domains set on %s.\n" % service["name"], "", False
        return 0, "".join(d + "\n" for d in service["bypass"]), "", False
    if command == "-getautoproxyurl":
        return 0, "URL: %s\nEnabled: %s\n" % (service["autoProxyUrl"] or "(null)",
                                              yes_no(service["autoProxyEnabled"])), "", False
    if command == "-getproxyautodiscovery":
        return 0, "Auto Proxy Discovery: %s\n" % ("On" if service["autoDiscovery"] else "Off"), \
            "", False

    if command in ("-setwebproxy", "-setsecurewebproxy"):
        if len(rest) not in (2, 3, 5) or not rest[1].isdigit():
            return 1, "", "** Error: The parameters were not valid.\n", False
        proxy = service[kind]
        proxy.update(server=rest[0], port=int(rest[1]), enabled=True,
                     authenticated=len(rest) > 2 and rest[2] == "on")
        return 0, "", "", True
    if command in ("-setwebproxystate", "-setsecurewebproxystate"):
        if len(rest) != 1 or rest[0] not in ("on", "off"):
            return 1, "", "** Error: The parameters were not valid.\n", False
        service[kind]["enabled"] = rest[0] == "on"
        return 0, "", "", True
    if command == "-setproxybypassdomains":
        service["bypass"] = [] if rest == ["Empty"] else list(rest)
        return 0, "", "", True
    return 1, "", "** Error: unknown command %s.\n" % command, False


def route(args, settings):
    if args != ["-n", "get", "default"]:
        return 1, "", "usage: route [-n] command [[modifiers] args]\n"
    if settings.get("interface") is None:
        return 1, "", "route: writing to routing socket: not in table\n"
    return 0, ("   route to: default\ndestination: default\n       mask: default\n"
               "  interface: %s\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
               % settings["interface"]), ""


def main(tool):
    args = sys.argv[1:]
    with open(folder_file("lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(folder_file("log"), "a", encoding="utf-8") as log:
            log.write(json.dumps([tool] + args, ensure_ascii=False) + "\n")
        runs = load("runs", 0) + 1
        with open(folder_file("runs"), "w") as f:
            f.write(str(runs))
        faults = load("faults.json", {})
        kill = faults.get("killParentAt") == runs
        if kill and faults.get("killWhen", "before") == "before":
            os.kill(os.getppid(), signal.SIGKILL)
            return 1
        settings = load("settings.json", None)
        if tool == "route":
            code, out, err = route(args, settings)
        else:
            code, out, err, changed = networksetup(args, settings, faults)
            if changed and not faults.get("ignoreWrites"):
                save_settings(settings)
        sys.stdout.write(out)
        sys.stderr.write(err)
        sys.stdout.flush()
        sys.stderr.flush()
        if kill:
            os.kill(os.getppid(), signal.SIGKILL)
        return code
