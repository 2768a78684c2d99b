// Device discovery under the SDK's client: fake xcrun and adb scripts that check their
// arguments, and programs planted where only a relative search-path entry or SDK root would
// find them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { connect, dataRoot, textOf } from './support.mjs';

// A script that notes its run in `log`, refuses any other arguments and prints `output`.
function fakeTool(file, log, expected, output) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, [
    '#!/bin/sh',
    `echo "${file} $*" >> '${log}'`,
    `[ "$*" = '${expected}' ] || { echo "unexpected: $*" >&2; exit 64; }`,
    "cat <<'FIXTURE'",
    output,
    'FIXTURE',
    '',
  ].join('\n'), { mode: 0o755 });
}

const simctl = JSON.stringify({
  devices: {
    'com.apple.CoreSimulator.SimRuntime.iOS-17-2': [
      { udid: 'SIM-1', name: 'iPhone 15', state: 'Booted', isAvailable: true },
    ],
  },
});
const adbListing = 'List of devices attached\n' +
  'emulator-5554 device product:sdk_gphone64_arm64 model:sdk_gphone64_arm64 transport_id:1';

test('list_mobile_devices runs the SDK adb and never a program from the working folder',
  async (t) => {
    const root = dataRoot(t);
    const log = path.join(root, 'runs.txt');
    const bin = path.join(root, 'bin');
    const sdk = path.join(root, 'sdk');
    const work = path.join(root, 'work');
    fakeTool(path.join(bin, 'xcrun'), log, 'simctl list devices booted --json', simctl);
    fakeTool(path.join(bin, 'adb'), log, 'never', '');
    fakeTool(path.join(sdk, 'platform-tools', 'adb'), log, 'devices -l', adbListing);
    for (const planted of ['adb', 'xcrun', 'platform-tools/adb']) {
      fakeTool(path.join(work, planted), log, 'never', '');
    }
    fs.writeFileSync(path.join(root, 'capture-devices-state.json'), JSON.stringify({
      android: { 'emulator-5554': { name: 'Pixel', appliedProxy: '10.0.2.2:9090', relay: null } },
    }));

    const { client } = await connect(t, root, [], {
      cwd: work,
      env: { PATH: `.:${bin}:/usr/bin:/bin`, ANDROID_HOME: '', ANDROID_SDK_ROOT: sdk, HOME: work },
    });
    const result = await client.callTool({ name: 'list_mobile_devices', arguments: {} });
    assert.equal(result.isError, false);
    const found = JSON.parse(textOf(result));
    assert.deepEqual(found.warnings, []);
    assert.deepEqual(found.iosSimulators, [{
      udid: 'SIM-1', name: 'iPhone 15', runtime: 'iOS 17.2', state: 'Booted',
      setup: { recorded: false, proxyConfigured: false },
    }]);
    assert.deepEqual(found.androidEmulators, [{
      serial: 'emulator-5554', name: 'sdk gphone64 arm64', state: 'device',
      setup: {
        recorded: true, name: 'Pixel', appliedProxy: '10.0.2.2:9090', originalProxy: null,
        caFingerprintSha256: null, proxyConfigured: true, transparentRoutingConfigured: false,
      },
    }]);
    assert.equal(found.captureSettings.proxyEndpoint, '127.0.0.1:9090');
    assert.deepEqual(fs.readFileSync(log, 'utf8').trim().split('\n'), [
      `${path.join(bin, 'xcrun')} simctl list devices booted --json`,
      `${path.join(sdk, 'platform-tools', 'adb')} devices -l`,
    ]);
  });
