#!/usr/bin/python3
# A stand-in for xcrun simctl and the booted simulators behind it, for tests. Its state is
# xcrun-state.json beside the script; every run appends its arguments to xcrun-log.jsonl. Each
# simulator has a launchd environment, a keychain, launchd jobs and apps; "fail" maps a step
# ("list", "keychain", "getenv:NAME", "setenv:NAME", "unsetenv:NAME", "jobs", "launch:BUNDLE")
# to the standard error of a failed run. An app listed under "programs" is really started by
# "launch" with the simulator's environment, DYLD_INSERT_LIBRARIES handed to the loader as
# LD_PRELOAD; its output goes to the file the program entry names.
import fcntl
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
STATE = os.path.join(HERE, "xcrun-state.json")
LOG = os.path.join(HERE, "xcrun-log.jsonl")
LOCK = os.path.join(HERE, "xcrun.lock")


def find(simulators, udid):
    if udid in simulators:
        return simulators[udid]
    return next((s for key, s in simulators.items() if key.strip() == udid), None)


def failed(simulator, step):
    text = simulator.get("fail", {}).get(step)
    if text is None:
        return None
    return ("", text + "\n", 1)


def run(state, args):
    simulators = state.setdefault("simulators", {})
    if args == ["simctl", "list", "devices", "booted", "--json"]:
        if "list_fail" in state:
            return ("", state["list_fail"] + "\n", 1)
        if "list_output" in state:
            return (state["list_output"], "", 0)
        devices = {}
        for udid, simulator in simulators.items():
            devices.setdefault(simulator.get("runtime", "com.apple.CoreSimulator.SimRuntime.iOS-17-2"),
                               []).append({"udid": udid, "name": simulator["name"],
                                           "state": simulator.get("state", "Booted")})
        return (json.dumps({"devices": devices}), "", 0)
    if args[:2] == ["simctl", "keychain"] and len(args) == 5 and args[3] == "add-root-cert":
        simulator = find(simulators, args[2])
        if simulator is None:
            return ("", "Invalid device: %s\n" % args[2], 1)
        result = failed(simulator, "keychain")
        if result:
            return result
        simulator.setdefault("keychain", []).append(args[4])
        return ("", "", 0)
    if args[:2] == ["simctl", "spawn"] and len(args) >= 5 and args[3] == "launchctl":
        simulator = find(simulators, args[2])
        if simulator is None:
            return ("", "Invalid device: %s\n" % args[2], 1)
        env = simulator.setdefault("env", {})
        verb, rest = args[4], args[5:]
        if verb == "getenv" and len(rest) == 1:
            result = failed(simulator, "getenv:" + rest[0])
            if result:
                return result
            return ((env[rest[0]] + "\n") if rest[0] in env else "", "", 0)
        if verb == "setenv" and len(rest) == 2:
            result = failed(simulator, "setenv:" + rest[0])
            if result:
                return result
            env[rest[0]] = rest[1]
            return ("", "", 0)
        if verb == "unsetenv" and len(rest) == 1:
            result = failed(simulator, "unsetenv:" + rest[0])
            if result:
                return result
            env.pop(rest[0], None)
            return ("", "", 0)
        if verb == "list" and not rest:
            result = failed(simulator, "jobs")
            if result:
                return result
            return ("PID\tStatus\tLabel\n" + "".join(line + "\n" for line in simulator.get("jobs", [])),
                    "", 0)
        return ("", "launchctl: unknown command\n", 1)
    if args[:3] == ["simctl", "launch", "--terminate-running-process"] and len(args) == 5:
        simulator = find(simulators, args[3])
        if simulator is None:
            return ("", "Invalid device: %s\n" % args[3], 1)
        bundle = args[4]
        result = failed(simulator, "launch:" + bundle)
        if result:
            return result
        simulator.setdefault("launched", []).append(bundle)
        program = simulator.get("programs", {}).get(bundle)
        if program:
            env = dict(os.environ)
            env.update(simulator.get("env", {}))
            if "DYLD_INSERT_LIBRARIES" in env:
                env["LD_PRELOAD"] = env.pop("DYLD_INSERT_LIBRARIES")
            with open(program["output"], "wb") as out:
                subprocess.run(program["argv"], env=env, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=60)
        return ("%s: 4242\n" % bundle, "", 0)
    return ("", "xcrun: unknown arguments\n", 1)


def main():
    args = sys.argv[1:]
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(LOG, "a") as log:
            log.write(json.dumps(args) + "\n")
        with open(STATE) as f:
            state = json.load(f)
        out, err, code = run(state, args)
        with open(STATE + ".new", "w") as f:
            json.dump(state, f, indent=1)
        os.replace(STATE + ".new", STATE)
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.exit(code)


if __name__ == "__main__":
    main()
