// Android emulators and iOS Simulators found on this machine, their capture state, and set-up
// and restore with every warning they gave, in their order.

import { useEffect, useState } from "preact/hooks";

import { useServices } from "../app/services";
import { useActions } from "./action";

interface IosSimulator {
  udid: string;
  name: string;
  runtime: string;
  state: string;
  caInstalled: boolean;
  proxyConfigured: boolean;
}

interface AndroidEmulator {
  serial: string;
  name: string | null;
  state: string;
  androidVersion: string | null;
  proxy: string | null;
  proxyConfigured: boolean;
  caInstalled: boolean;
  transparentConfigured: boolean;
  note: string | null;
}

export interface DeviceStatus {
  supported: boolean;
  iosSupported: boolean;
  androidSupported: boolean;
  iosSimulators: IosSimulator[];
  androidEmulators: AndroidEmulator[];
  warnings: string[];
}

interface SetupReport {
  iosConfigured: string[];
  iosAppsRestarted: string[];
  androidConfigured: string[];
  warnings: string[];
}

const yes = (b: boolean) => (b ? "yes" : "no");

function Warnings({ items, label }: { items: string[]; label: string }) {
  if (items.length === 0) return null;
  return (
    <ol class="settings-warnings" aria-label={label} data-field={label === "Warnings" ? "warnings" : "report-warnings"}>
      {items.map((w, i) => (
        <li key={i}>{w}</li>
      ))}
    </ol>
  );
}

export function DevicesPane() {
  const { ipc } = useServices();
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const [report, setReport] = useState<{ title: string; lines: string[]; warnings: string[] } | null>(null);
  const actions = useActions();
  const scan = () => actions.run(async () => setStatus(await ipc.invoke<DeviceStatus>("get_capture_devices")));
  useEffect(() => void scan(), [ipc]);

  const configure = () =>
    actions.run(async () => {
      const answer = await ipc.invoke<{ report: SetupReport; devices: DeviceStatus }>("configure_capture_devices");
      setStatus(answer.devices);
      const r = answer.report;
      setReport({
        title: "Set-up",
        lines: [
          ...r.iosConfigured.map((d) => `Simulator set up: ${d}`),
          ...r.iosAppsRestarted.map((d) => `Simulator app restarted: ${d}`),
          ...r.androidConfigured.map((d) => `Emulator set up: ${d}`),
        ],
        warnings: r.warnings,
      });
    });
  const restore = () =>
    actions.run(async () => {
      const answer = await ipc.invoke<DeviceStatus>("restore_capture_devices");
      setStatus(answer);
      setReport({ title: "Restore", lines: [], warnings: answer.warnings });
    });

  return (
    <div class="settings-pane" data-pane="devices">
      <h2>Capture devices</h2>
      <p class="settings-note">
        Set-up points every running Android emulator and iOS Simulator at the running proxy and trusts the local CA there;
        restore puts back what it changed.
      </p>
      <div class="settings-actions">
        <button type="button" name="scan-devices" disabled={actions.busy} onClick={() => void scan()}>
          Look again
        </button>
        <button type="button" name="configure-devices" class="primary" disabled={actions.busy} onClick={() => void configure()}>
          Set up devices
        </button>
        <button type="button" name="restore-devices" disabled={actions.busy} onClick={() => void restore()}>
          Restore devices
        </button>
      </div>
      {actions.view}
      {report && (
        <div class="settings-report" data-field="report" data-kind={report.title}>
          <h3>{report.title}</h3>
          {report.lines.length === 0 && report.warnings.length === 0 && <p class="settings-note">Nothing was changed.</p>}
          <ul>
            {report.lines.map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ul>
          <Warnings items={report.warnings} label="Set-up warnings" />
        </div>
      )}
      {!status ? (
        <p class="settings-note">{actions.busy ? "Looking for emulators and simulators." : "No device list has been read."}</p>
      ) : (
        <>
          <h3>Android emulators</h3>
          {!status.androidSupported ? (
            <p class="settings-note">adb was not found, so no Android emulator can be seen.</p>
          ) : status.androidEmulators.length === 0 ? (
            <p class="settings-note">No emulator is running.</p>
          ) : (
            <table class="settings-devices" data-field="android">
              <thead>
                <tr>
                  <th>Serial</th>
                  <th>Name</th>
                  <th>State</th>
                  <th>Android</th>
                  <th>Proxy</th>
                  <th>CA</th>
                  <th>Transparent</th>
                  <th>Note</th>
                </tr>
              </thead>
              <tbody>
                {status.androidEmulators.map((e) => (
                  <tr key={e.serial} data-serial={e.serial}>
                    <td class="mono">{e.serial}</td>
                    <td>{e.name ?? ""}</td>
                    <td>{e.state}</td>
                    <td>{e.androidVersion ?? ""}</td>
                    <td>{e.proxyConfigured ? e.proxy ?? "yes" : "no"}</td>
                    <td>{yes(e.caInstalled)}</td>
                    <td>{yes(e.transparentConfigured)}</td>
                    <td>{e.note ?? ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <h3>iOS Simulators</h3>
          {!status.iosSupported ? (
            <p class="settings-note">xcrun was not found, so no iOS Simulator can be seen (Linux has none).</p>
          ) : status.iosSimulators.length === 0 ? (
            <p class="settings-note">No simulator is booted.</p>
          ) : (
            <table class="settings-devices" data-field="ios">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Runtime</th>
                  <th>State</th>
                  <th>Proxy</th>
                  <th>CA</th>
                </tr>
              </thead>
              <tbody>
                {status.iosSimulators.map((s) => (
                  <tr key={s.udid} data-udid={s.udid}>
                    <td>{s.name}</td>
                    <td>{s.runtime}</td>
                    <td>{s.state}</td>
                    <td>{yes(s.proxyConfigured)}</td>
                    <td>{yes(s.caInstalled)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <Warnings items={status.warnings} label="Warnings" />
        </>
      )}
    </div>
  );
}
