#!/usr/bin/python3
# A stand-in for adb and the emulators behind it, for tests. Its state is adb-state.json beside
# the script; every run appends its arguments to adb-log.jsonl. Like adb, it joins the words
# after "shell" with spaces and the emulator's shell splits that line again; a line that the
# shell would not take as plain words (an operator, an expansion, an unclosed quote) is
# recorded under "injected" and refused, as are extra words given to a command.
import fcntl
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
STATE = os.path.join(HERE, "adb-state.json")
LOG = os.path.join(HERE, "adb-log.jsonl")
LOCK = os.path.join(HERE, "adb.lock")


class Unsafe(Exception):
    pass


def split_words(line):
    words, current, i = [], None, 0
    while i < len(line):
        c = line[i]
        if c in " \t\n":
            if current is not None:
                words.append(current)
                current = None
            i += 1
            continue
        if current is None:
            if c in "#~":
                raise Unsafe()
            current = ""
        if c == "'":
            end = line.find("'", i + 1)
            if end < 0:
                raise Unsafe()
            current += line[i + 1:end]
            i = end + 1
        elif c == '"':
            i += 1
            while i < len(line) and line[i] != '"':
                if line[i] == "\\" and i + 1 < len(line) and line[i + 1] in '$`"\\\n':
                    current += line[i + 1]
                    i += 2
                    continue
                if line[i] in "$`":
                    raise Unsafe()
                current += line[i]
                i += 1
            if i >= len(line):
                raise Unsafe()
            i += 1
        elif c == "\\":
            if i + 1 >= len(line):
                raise Unsafe()
            current += line[i + 1]
            i += 2
        elif c in ";&|<>()$`*?[":
            raise Unsafe()
        else:
            current += c
            i += 1
    if current is not None:
        words.append(current)
    return words


def finish(out="", err="", code=0):
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.exit(code)


def main():
    args = sys.argv[1:]
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(LOG, "a") as log:
            log.write(json.dumps(args) + "\n")
        with open(STATE) as f:
            state = json.load(f)
        result = run(state, args)
        with open(STATE + ".new", "w") as f:
            json.dump(state, f, indent=1)
        os.replace(STATE + ".new", STATE)
    step, out, err, code = result
    if out == "hang":
        time.sleep(3600)
    finish(out, err, code)


def device_result(device, step, out="", err="", code=0):
    if step in device.get("hang", []):
        return (step, "hang", "", 0)
    if step in device.get("fail", {}):
        return (step, "", device["fail"][step] + "\n", 1)
    return (step, out, err, code)


def run(state, args):
    if args[:1] == ["devices"]:
        if "devices" in state.get("hang", []):
            return ("devices", "hang", "", 0)
        if "devices_fail" in state:
            return ("devices", "", state["devices_fail"] + "\n", 1)
        lines = ["List of devices attached"]
        for serial, device in state.get("emulators", {}).items():
            lines.append("%s\t%s product:%s model:%s device:generic transport_id:1" % (
                serial, device.get("state", "device"), device["model"], device["model"]))
        lines += state.get("devices_extra", [])
        return ("devices", "\n".join(lines) + "\n\n", "", 0)
    if len(args) < 3 or args[0] != "-s":
        return ("usage", "", "adb: usage error\n", 1)
    serial, verb, rest = args[1], args[2], args[3:]
    device = state.get("emulators", {}).get(serial)
    if device is None:
        return (verb, "", "error: device '%s' not found\n" % serial, 1)
    if verb == "root":
        if not device.get("root_allowed", True):
            return device_result(device, "root", "adbd cannot run as root in production builds\n",
                                 "", 1)
        result = device_result(device, "root", "restarting adbd as root\n")
        if result[3] == 0 and result[1] != "hang":
            device["root"] = device.get("root_shell", True)
        return result
    if verb == "wait-for-device":
        return device_result(device, "wait-for-device")
    if verb == "remount":
        return device_result(device, "remount", "remount succeeded\n")
    if verb == "push":
        result = device_result(device, "push", "1 file pushed\n")
        if result[3] != 0 or result[1] == "hang":
            return result
        if not device.get("root"):
            return ("push", "", "adb: error: failed to copy: Read-only file system\n", 1)
        with open(rest[0]) as f:
            device.setdefault("system_cas", {})[os.path.basename(rest[1])] = f.read()
        return result
    if verb == "reverse":
        tunnels = device.setdefault("reverse", [])
        if rest[:1] == ["--remove"]:
            result = device_result(device, "reverse-remove")
            if result[3] != 0 or result[1] == "hang":
                return result
            port = rest[1]
            if port not in tunnels:
                return ("reverse-remove", "", "error: listener '%s' not found\n" % port, 1)
            tunnels.remove(port)
            return result
        result = device_result(device, "reverse", rest[0].split(":")[1] + "\n")
        if result[3] == 0 and result[1] != "hang" and rest[0] not in tunnels:
            tunnels.append(rest[0])
        return result
    if verb == "shell":
        return shell(device, " ".join(rest))
    return (verb, "", "adb: unknown command %s\n" % verb, 1)


def shell(device, line):
    scripts = device.setdefault("scripts", [])
    if line.startswith("set -e\nDIR="):
        scripts.append(line)
        result = device_result(device, "conscrypt")
        if result[3] != 0 or result[1] == "hang":
            return result
        if not device.get("conscrypt_injects", True):
            return ("conscrypt", "", "nsenter: Operation not permitted\n", 1)
        for text in line.split("\n"):
            if text.startswith("cp /system/etc/security/cacerts/"):
                name = text.split()[1].rsplit("/", 1)[1]
                device.setdefault("apex_cas", []).append(name)
        return result
    if line.startswith("set -e\niptables"):
        scripts.append(line)
        result = device_result(device, "redirect")
        if result[3] == 0 and result[1] != "hang":
            ports = [text.rsplit(" ", 1)[1] for text in line.split("\n") if "--to-ports" in text]
            device["nat"] = {"tls": int(ports[0]), "http": int(ports[1])}
        return result
    if line.startswith("iptables -t nat -D OUTPUT"):
        scripts.append(line)
        result = device_result(device, "cleanup")
        if result[3] == 0 and result[1] != "hang":
            device["nat"] = None
        return result
    try:
        words = split_words(line)
    except Unsafe:
        device.setdefault("injected", []).append(line)
        return ("shell", "", "/system/bin/sh: syntax error: refused by the fake\n", 1)
    return command(device, line, words)


def command(device, line, words):
    def extra():
        device.setdefault("injected", []).append(line)
        return ("shell", "", "%s: too many arguments\n" % words[0], 1)

    if words[:4] == ["settings", "get", "global", "http_proxy"]:
        if len(words) != 4:
            return extra()
        value = device.get("http_proxy")
        return device_result(device, "settings-get", ("null" if value is None else value) + "\n")
    if words[:4] == ["settings", "put", "global", "http_proxy"]:
        if len(words) != 5:
            return extra()
        result = device_result(device, "settings-put")
        if result[3] == 0 and result[1] != "hang" and device.get("proxy_sticks", True):
            device["http_proxy"] = words[4]
        return result
    if words == ["getprop", "ro.build.version.release"]:
        return device_result(device, "getprop", device.get("version", "14") + "\n")
    if words == ["id", "-u"]:
        return device_result(device, "id", "0\n" if device.get("root") else "2000\n")
    if words[:1] in (["chmod"], ["chown"], ["restorecon"]):
        if len(words) != (2 if words[0] == "restorecon" else 3):
            return extra()
        result = device_result(device, words[0])
        name = os.path.basename(words[-1])
        if result[3] == 0 and name not in device.get("system_cas", {}):
            return (words[0], "", "%s: %s: No such file or directory\n" % (words[0], words[-1]), 1)
        return result
    if words[:2] == ["test", "-d"]:
        result = device_result(device, "test-d")
        if result[3] == 0 and not device.get("conscrypt", True):
            return ("test-d", "", "", 1)
        return result
    if words[:2] == ["test", "-f"]:
        result = device_result(device, "test-f")
        if result[3] == 0 and os.path.basename(words[2]) not in device.get("apex_cas", []):
            return ("test-f", "", "", 1)
        return result
    return ("shell", "", "/system/bin/sh: %s: not found\n" % words[0], 127)


if __name__ == "__main__":
    main()
